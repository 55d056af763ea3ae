#!/usr/bin/env bash
# Every export kept (bench/history.py): keeping a 50 MB export's first version and then one page's
# change, what 20 versions take, the changes list of a 167-page export and the compare view in
# headless Chromium; in a network namespace with only loopback. Writes the "history" section of
# bench/RESULTS.md.
#   bench/history.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare
rows=$(unshare -n bash -c 'ip link set lo up; exec python3 bench/history.py --program "$1"' _ ./build/Plorin_Server)
report="<!-- history -->
## Every export kept

Made by \`bench/history.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1; times at the client.

| measure | this build |
|---|---|
$rows
<!-- /history -->"
write_results_section history "$report"
echo "$report"
