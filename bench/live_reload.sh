#!/usr/bin/env bash
# Live reload on a large export (10,000 files), on 127.0.0.1: watch set-up, idle cost, how soon
# pages hear of a change, and open event streams against ordinary requests. Writes its section of
# bench/RESULTS.md (between the markers), replacing an earlier one.
#   bench/live_reload.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
[ -x build/Plorin_Server ] || ./build.sh test >/dev/null
OUT=$(pwd)/bench/out-live-reload
rm -rf "$OUT" && mkdir -p "$OUT"
ulimit -n 8192
figures=$(python3 bench/live_reload.py build/Plorin_Server "$OUT")
write_results_section live-reload "<!-- live-reload -->
## Live reload on a large export

Made by \`bench/live_reload.sh\` on $(date +%F), $(uname -m), $(nproc) cores; the worker on 127.0.0.1, changes noticed through inotify.

$figures
<!-- /live-reload -->"
echo "$figures"
