#!/usr/bin/env bash
# Whole-process cost of a KestrovelScheduler pass with no due slot (the
# common launch: the schedule fired, nothing to do), against a program that
# only loads the same shared libraries and exits.
#
#   bench/scan/helper-bench.sh [-n RUNS] BUILD_DIR
#
# BUILD_DIR is a Release or RelWithDebInfo build without sanitizers and with
# KESTROVEL_BUILD_BENCH=ON (it builds the two programs). Each pass runs in a
# private home whose store already exists (one warm-up pass makes it), in a
# time zone where it is 03:00, with the session bus out of reach. The runs of
# the two programs interleave so that a busy machine slows both alike; the
# table gives the fastest and median wall time and the median peak RSS.
set -euo pipefail

runs=21
while getopts "n:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,13p' "$0"; exit 2; }
build=$(realpath "$1")
cmake --build "$build" --target KestrovelScheduler scan_minimal_program >/dev/null
helper=$build/Kestrovel.app/Contents/Library/LoginItems/KestrovelScheduler.app/Contents/MacOS/KestrovelScheduler
minimal=$build/bench/scan_minimal_program

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/runtime"
utc_hour=$((10#$(date -u +%H)))
offset=$((3 - utc_hour))
((offset > 14)) && offset=$((offset - 24))
((offset < -12)) && offset=$((offset + 24))
if ((offset == 0)); then zone=Etc/UTC; elif ((offset > 0)); then zone=Etc/GMT-$offset; else zone=Etc/GMT+$((-offset)); fi

pass() { # program -> "wall_seconds peak_kib"
  local start end
  start=$(date +%s%N)
  env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TZ="$zone" PATH=/usr/bin:/bin \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    /usr/bin/time -f "%M" -o "$work/time" "$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 }') $(cat "$work/time")"
}

mkdir -p "$work/home"
pass "$helper" >/dev/null # creates the store and the log folder
grep -q "skipped_no_due_slot" "$work"/home/Library/Logs/KestrovelScheduler/*.log ||
  { echo "the warm-up pass did not end with skipped_no_due_slot" >&2; exit 1; }

: >"$work/helper.txt"
: >"$work/minimal.txt"
for ((i = 0; i < runs; i++)); do
  pass "$helper" >>"$work/helper.txt"
  pass "$minimal" >>"$work/minimal.txt"
done

summary() { # file -> "min median rss_median"
  sort -n -k1,1 "$1" | awk '{ w[NR] = $1 } END { printf "%.4f %.4f ", w[1], w[int((NR + 1) / 2)] }'
  sort -n -k2,2 "$1" | awk '{ r[NR] = $2 } END { printf "%d\n", r[int((NR + 1) / 2)] }'
}
read -r hmin hmed hrss <<<"$(summary "$work/helper.txt")"
read -r mmin mmed mrss <<<"$(summary "$work/minimal.txt")"
printf '%-22s %10s %10s %12s\n' program "min wall" "median" "median RSS"
printf '%-22s %9.1fms %9.1fms %9.1f MiB\n' KestrovelScheduler "$(awk -v v="$hmin" 'BEGIN{print v*1000}')" \
  "$(awk -v v="$hmed" 'BEGIN{print v*1000}')" "$(awk -v v="$hrss" 'BEGIN{print v/1024}')"
printf '%-22s %9.1fms %9.1fms %9.1f MiB\n' minimal "$(awk -v v="$mmin" 'BEGIN{print v*1000}')" \
  "$(awk -v v="$mmed" 'BEGIN{print v*1000}')" "$(awk -v v="$mrss" 'BEGIN{print v/1024}')"
awk -v h="$hmed" -v m="$mmed" -v hr="$hrss" -v mr="$mrss" \
  'BEGIN { printf "ratio (median wall) %.2fx   RSS %.1f MiB vs %.1f MiB (%d runs each)\n", h / m, hr / 1024, mr / 1024, '"$runs"' }'
