#!/usr/bin/env bash
# The start page (8 KB) in requests/s at 1, 10 and 100 connections, without and with
# Accept-Encoding: gzip: this build's worker against another build of it (an earlier commit, say),
# taking turns for PASSES passes on 127.0.0.1; prints the medians and their ratio, and writes them
# as the SECTION section of bench/RESULTS.md, under the title LABEL.
#   bench/compare.sh OTHER_PROGRAM [PASSES, default 7] [seconds per run, default 4] [LABEL] [SECTION, default compare]
set -euo pipefail
cd "$(dirname "$0")/.."
OTHER=$1 PASSES=${2:-7} SECONDS_PER_RUN=${3:-4} LABEL=${4:-"This build against $1"} SECTION=${5:-compare}
. bench/common.sh
bench_prepare
OUT=$(pwd)/bench/out-compare
rm -rf "$OUT" && mkdir -p "$OUT/site"
python3 -c "
import sys
open(sys.argv[1] + '/start.html', 'w').write('<!DOCTYPE html><html><body>' + '<div class=\"frame\">prototype</div>' * 230 + '</body></html>\n')
" "$OUT/site"
THIS_PORT=$(free_port); OTHER_PORT=$(free_port)
# Servers on the first core, wrk on the others: with everything free to move, the one-connection
# figure swings by half between runs.
taskset -c 0 ./build/Plorin_Server --serve "$OUT/site" "$THIS_PORT" >/dev/null 2>&1 & BENCH_PIDS+=($!)
taskset -c 0 "$OTHER" --serve "$OUT/site" "$OTHER_PORT" >/dev/null 2>&1 & BENCH_PIDS+=($!)
sleep 1
rate() { # PORT CONNECTIONS ENCODING
  local threads=2 header=()
  [ "$2" -eq 1 ] && threads=1
  [ "$3" = gzip ] && header=(-H "Accept-Encoding: gzip")
  taskset -c 1-$(($(nproc) - 1)) wrk -t"$threads" -c"$2" -d"${SECONDS_PER_RUN}s" "${header[@]}" "http://127.0.0.1:$1/start.html" | awk '/Requests\/sec/ {print $2}'
}
lines=""
for encoding in identity gzip; do
  for connections in 1 10 100; do
    this=() other=()
    for _ in $(seq 1 "$PASSES"); do
      this+=("$(rate "$THIS_PORT" "$connections" "$encoding")")
      other+=("$(rate "$OTHER_PORT" "$connections" "$encoding")")
    done
    lines+=$(python3 - "$connections" "$encoding" "${this[*]}" "${other[*]}" <<'PY'
import statistics, sys
connections, encoding = sys.argv[1], sys.argv[2]
this, other = [float(x) for x in sys.argv[3].split()], [float(x) for x in sys.argv[4].split()]
a, b = statistics.median(this), statistics.median(other)
print(f"{encoding}, {connections} connection(s): this build {a:.0f} req/s, other {b:.0f} req/s, ratio {a / b:.3f}"
      f" (this: {min(this):.0f}-{max(this):.0f}, other: {min(other):.0f}-{max(other):.0f})")
PY
)$'\n'
  done
done
echo "$lines"
write_results_section "$SECTION" "<!-- $SECTION -->
## $LABEL

Made by \`bench/compare.sh\` on $(date +%F), $(uname -m), $(nproc) cores: the start page (8 KB) without Accept-Encoding and with \`Accept-Encoding: gzip\`, medians of $PASSES passes of ${SECONDS_PER_RUN} s taking turns, servers pinned to one core and wrk to the others.

$(sed 's/^/- /' <<<"${lines%$'\n'}")
<!-- /$SECTION -->"
