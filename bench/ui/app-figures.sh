#!/usr/bin/env bash
# Whole-process figures of the tray application, offscreen, in a private
# HOME: wall time from exec to the "tray icon shown" log line, peak RSS at
# that point, and the CPU it uses while idle over 60 s (or $IDLE_SECONDS).
#   bench/ui/app-figures.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: app-figures.sh BUILD_DIR}
app="$build/Kestrovel.app/Contents/MacOS/Kestrovel"
idle=${IDLE_SECONDS:-60}
home=$(mktemp -d)
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home" "$runtime"' EXIT

start=$(date +%s.%N)
HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen "$app" >/dev/null 2>&1 &
pid=$!
until grep -qs "tray icon shown" "$home"/Library/Logs/*/*.log 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { echo "Kestrovel exited early" >&2; exit 1; }
  sleep 0.01
done
ready=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
hz=$(getconf CLK_TCK)
awk -v a="$start" -v b="$ready" 'BEGIN { printf "start to tray icon: %.0f ms\n", (b - a) * 1000 }'
printf 'peak RSS at tray icon: %d KiB\n' "$hwm"
awk -v t="$((after - before))" -v hz="$hz" -v s="$idle" \
  'BEGIN { printf "idle CPU over %d s: %.2f%% of one core\n", s, t / hz / s * 100 }'
