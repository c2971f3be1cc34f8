#!/usr/bin/env bash
# Whole-process cost of `lzfse -decode` on a large JSON stream, side by side
# with other decoders and a plain `cat` of the decoded bytes as the I/O floor.
#
#   bench/lzfse/tool-bench.sh [-n RUNS] [-s BYTES] TOOL [NAME=COMMAND ...]
#
# TOOL is our lzfse command (from a Release build); it encodes the generated
# input. Each NAME=COMMAND is another decoder reading stdin and writing stdout,
# e.g. ref=/usr/bin/lzfse or before=/tmp/lzfse-old. The runs of all commands
# interleave so that a busy machine slows them alike; the table gives the
# fastest and the median wall time, the median CPU time and the peak RSS.
set -euo pipefail

runs=9
bytes=31000000
while getopts "n:s:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    s) bytes=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,11p' "$0"; exit 2; }
tool=$(realpath "$1")
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A compact JSON event log (ids, nested objects, numbers, lorem text) that
# compresses about as well as the json_200k vector (~4x).
awk -v bytes="$bytes" '
function rnd(n) { seed = (seed * 16807) % 2147483647; return int(seed / 2147483647 * n) }
function pick(a, n) { return a[rnd(n) + 1] }
function hex(k,   s, i) { s = ""; for (i = 0; i < k; i++) s = s substr("0123456789abcdef", rnd(16) + 1, 1); return s }
function note(   s, i, k) { k = 6 + rnd(12); s = pick(words, nw); s = toupper(substr(s, 1, 1)) substr(s, 2)
    for (i = 1; i < k; i++) s = s " " pick(words, nw); return s "." }
function flag() { return rnd(2) ? "true" : "false" }
BEGIN {
    seed = 7
    nw = split("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim id est laborum match stream", words, " ")
    nt = split("purchase,click,login,view,logout,search,share", types, ",")
    nl = split("en-US,pt-BR,de-DE,fr-FR,ja-JP,es-ES", locs, ",")
    written = 1; printf "["
    while (written < bytes) {
        t = pick(types, nt)
        if (t == "purchase")
            payload = sprintf("{\"items\":[{\"sku\":\"SKU-%d\",\"qty\":%d,\"price\":%d.%02d}],\"currency\":\"USD\"}",
                rnd(1000), 1 + rnd(9), rnd(500), rnd(100))
        else
            payload = sprintf("{\"note\":\"%s\",\"ratio\":0.%d%d,\"flags\":[%s,%s,%s]}", note(), rnd(100000000),
                rnd(100000000), flag(), flag(), flag())
        rec = sprintf("%s{\"event_id\":\"%s\",\"type\":\"%s\",\"ts\":%d,\"user\":{\"id\":%d,\"locale\":\"%s\",\"premium\":%s},\"payload\":%s}",
            written > 1 ? "," : "", hex(16), t, 1700000000 + rnd(6000000), rnd(5000), pick(locs, nl),
            rnd(4) ? "false" : "true", payload)
        printf "%s", rec
        written += length(rec)
    }
    print "]"
}' >"$work/in.json"
"$tool" -encode <"$work/in.json" >"$work/in.lzfse"
printf 'input: %s bytes of JSON, %s bytes encoded; %s runs each\n' \
  "$(stat -c %s "$work/in.json")" "$(stat -c %s "$work/in.lzfse")" "$runs"

names=(ours)
commands=("$tool -decode")
for entry in "$@"; do
  names+=("${entry%%=*}")
  commands+=("${entry#*=} -decode")
done
names+=(cat)
commands+=(cat)

# The decoders read the stream; cat copies the decoded bytes, the least any
# decoder must move through the kernel.
for ((i = 0; i < ${#names[@]}; i++)); do
  src=$work/in.lzfse
  [ "${names[$i]}" = cat ] && src=$work/in.json
  # shellcheck disable=SC2086
  ${commands[$i]} <"$src" >"$work/out"
  if [ "${names[$i]}" != cat ] && ! cmp -s "$work/out" "$work/in.json"; then
    echo "${names[$i]}: decoded bytes differ from the input" >&2
    exit 1
  fi
done

for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < ${#names[@]}; i++)); do
    src=$work/in.lzfse
    [ "${names[$i]}" = cat ] && src=$work/in.json
    rm -f "$work/out"
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S %M" -a -o "$work/${names[$i]}.times" ${commands[$i]} <"$src" >"$work/out"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-10s %9s %9s %9s %9s\n' decoder "min s" "median s" "cpu s" "max MiB"
for name in "${names[@]}"; do
  f=$work/$name.times
  printf '%-10s %9s %9s %9s %9.1f\n' "$name" \
    "$(cut -d' ' -f1 "$f" | sort -g | head -1)" \
    "$(cut -d' ' -f1 "$f" | median)" \
    "$(awk '{ printf "%.2f\n", $2 + $3 }' "$f" | median)" \
    "$(cut -d' ' -f4 "$f" | sort -g | tail -1 | awk '{ print $1 / 1024 }')"
done
