#!/usr/bin/env bash
# Where pins land after real re-exports (bench/pins.py), with the worker's own placing code; writes
# the "pins" section of bench/RESULTS.md.
#   bench/pins.sh [pages, default 40] [widgets a page, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
PAGES=${1:-40} WIDGETS=${2:-60}
. bench/common.sh
bench_prepare
cmake -S . -B build -DPLORIN_BENCH=ON >/dev/null
cmake --build build --target pin_measure -j"$(nproc)" >/dev/null
this=$(python3 bench/pins.py --measure ./build/pin_measure --pages "$PAGES" --widgets "$WIDGETS")
report="<!-- pins -->
## Pins after real re-exports

Made by \`bench/pins.sh\` on $(date +%F), with the worker's own code.

$this
<!-- /pins -->"
write_results_section pins "$report"
echo "$report"
