#!/usr/bin/env bash
# The worker under the loads that once mixed versions of a file or brought it down (bench/versions.py),
# this build and, given, another build of it; writes the "versions" section of bench/RESULTS.md.
#   bench/versions.sh [OTHER_PROGRAM] [seconds per load, default 12]
set -euo pipefail
cd "$(dirname "$0")/.."
OTHER=${1:-} SECONDS_PER_LOAD=${2:-12}
. bench/common.sh
bench_prepare
this=$(python3 bench/versions.py --program ./build/Plorin_Server --seconds "$SECONDS_PER_LOAD")
other=""
if [ -n "$OTHER" ]; then
  other="

The build it is measured against ($OTHER):

$(python3 bench/versions.py --program "$OTHER" --seconds "$SECONDS_PER_LOAD")"
fi
report="<!-- versions -->
## Files rewritten while they are served, and crowds that once brought the worker down

Made by \`bench/versions.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1. What the worker keeps is bounded: small files 32 MB, gzip forms 64 MB, compressions under way 36 MB, pages with the live-reload script 64 MB.

$this$other
<!-- /versions -->"
write_results_section versions "$report"
echo "$report"
