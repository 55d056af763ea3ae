#!/usr/bin/env bash
# Review remarks at the server (bench/review.py): a page's remarks with 1,000 in the folder, and
# how soon another open page hears of a new one. Writes the "review" section of bench/RESULTS.md.
# The cost of review when it is off is bench/compare.sh's to show, against the build before it.
#   bench/review.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_prepare
rows=$(python3 bench/review.py --program ./build/Plorin_Server)
report="<!-- review -->
## Review remarks at the server

Made by \`bench/review.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1; times at the client,
a fresh connection each.

| measure | this build |
|---|---|
$rows
<!-- /review -->"
write_results_section review "$report"
echo "$report"
