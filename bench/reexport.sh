#!/usr/bin/env bash
# What a re-export costs with the worker serving the folder (bench/reexport.py); writes the
# "reexport" section of bench/RESULTS.md.
#   bench/reexport.sh [pages, default 1420 (about 5,700 files)] [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
PAGES=${1:-1420} ROUNDS=${2:-7}
. bench/common.sh
bench_prepare
this=$(python3 bench/reexport.py --program ./build/Plorin_Server --pages "$PAGES" --rounds "$ROUNDS")
report="<!-- reexport -->
## A re-export into the served folder

Made by \`bench/reexport.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1.

$this
<!-- /reexport -->"
write_results_section reexport "$report"
echo "$report"
