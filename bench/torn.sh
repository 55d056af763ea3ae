#!/usr/bin/env bash
# Never a mixed body, under load (bench/torn.py): files rewritten in place while many clients
# download them, every core busy and the writer held up now and then; writes the "torn" section of
# bench/RESULTS.md, and fails when any body was torn.
#   bench/torn.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_OF_LOAD=${1:-60}
. bench/common.sh
bench_prepare
status=0
this=$(python3 bench/torn.py --program ./build/Plorin_Server --seconds "$SECONDS_OF_LOAD") || status=$?
report="<!-- torn -->
## Never a mixed body, under load

Made by \`bench/torn.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1.

$this
<!-- /torn -->"
write_results_section torn "$report"
echo "$report"
exit $status
