#!/usr/bin/env bash
# Whole-process figures of the tray application, offscreen, in a private
# HOME, each held against the bare tray program (ui_minimal_tray_program, the
# same Qt libraries, a QApplication and a QSystemTrayIcon, nothing else):
#   - wall time from exec to "tray icon shown" (the application's log line,
#     the bare program's output), the median of $RUNS starts;
#   - peak RSS at that point;
#   - CPU used while idle over $IDLE_SECONDS (default 10). Offscreen there is
#     no tray, so the application shows its popover at start and refreshes
#     every 2 s; bench/ui/BenchShellIdle gives the popover-hidden figure.
#   bench/ui/app-figures.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: app-figures.sh BUILD_DIR}
app="$build/Kestrovel.app/Contents/MacOS/Kestrovel"
bare="$build/bench/ui_minimal_tray_program"
idle=${IDLE_SECONDS:-10}
runs=${RUNS:-5}
hz=$(getconf CLK_TCK)
scratch=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT

# start NAME: runs one start, writes "<ms> <peak KiB>" to $scratch/result and
# leaves $pid running (it runs in this shell so that $pid stays set).
start() {
  local home="$scratch/home-$RANDOM$RANDOM" runtime
  runtime="$home/run"
  mkdir -p "$runtime" "$home/.config" && chmod 700 "$runtime"
  # As on every start after the first: the desktop already names the
  # application as the sign-in scheme's handler, so xdg-mime is not run.
  printf '[Default Applications]\nx-scheme-handler/kestrovel-mac=kestrovel.desktop\n' >"$home/.config/mimeapps.list"
  local out="$home/out" t0 t1
  t0=$(date +%s%N)
  if [ "$1" = app ]; then
    HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen "$app" >"$out" 2>&1 &
    pid=$!
    until grep -qs "tray icon shown" "$home"/Library/Logs/*/*.log 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || { echo "Kestrovel exited early" >&2; exit 1; }
      sleep 0.002
    done
  else
    HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen "$bare" >"$out" 2>&1 &
    pid=$!
    until grep -qs "tray icon shown" "$out"; do
      kill -0 "$pid" 2>/dev/null || { echo "the bare program exited early" >&2; exit 1; }
      sleep 0.002
    done
  fi
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000000)) $(awk '/VmHWM/ {print $2}' "/proc/$pid/status")" >"$scratch/result"
}

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for who in app bare; do
  : >"$scratch/$who.ms"
  for _ in $(seq "$runs"); do
    start "$who"
    read -r ms kib <"$scratch/result"
    echo "$ms" >>"$scratch/$who.ms"
    echo "$kib" >"$scratch/$who.kib"
    kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  done
  start "$who"
  sleep 2
  before=$(ticks); sleep "$idle"; after=$(ticks)
  echo "$((after - before))" >"$scratch/$who.ticks"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done

app_ms=$(median <"$scratch/app.ms"); bare_ms=$(median <"$scratch/bare.ms")
app_kib=$(cat "$scratch/app.kib"); bare_kib=$(cat "$scratch/bare.kib")
app_t=$(cat "$scratch/app.ticks"); bare_t=$(cat "$scratch/bare.ticks")
awk -v a="$app_ms" -v b="$bare_ms" 'BEGIN { printf "start to tray icon (median): %d ms vs bare %d ms, ratio %.2f\n", a, b, a / b }'
awk -v a="$app_kib" -v b="$bare_kib" 'BEGIN { printf "peak RSS at tray icon: %d KiB vs bare %d KiB, ratio %.2f\n", a, b, a / b }'
awk -v a="$app_t" -v b="$bare_t" -v hz="$hz" -v s="$idle" 'BEGIN {
  printf "idle CPU over %d s (popover shown): %.0f ms vs bare %.0f ms (%.3f%% of one core)\n", s, a / hz * 1000, b / hz * 1000, a / hz / s * 100 }'
