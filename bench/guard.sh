#!/usr/bin/env bash
# What the version guard costs (bench/guard.py): clients that reset mid-download, a crowd of
# connections that go every way they can, and a private server on a folder of 100,000 files; this
# build and, given, another build of it. Writes the "guard" section of bench/RESULTS.md.
#   bench/guard.sh [OTHER_PROGRAM] [OTHER_LABEL]
set -euo pipefail
cd "$(dirname "$0")/.."
OTHER=${1:-} OTHER_LABEL=${2:-the other build}
. bench/common.sh
bench_prepare
this=$(python3 bench/guard.py --program ./build/Plorin_Server)
if [ -n "$OTHER" ]; then
  other=$(python3 bench/guard.py --program "$OTHER")
  table=$(paste -d'|' <(echo "$this" | sed 's/ |$/ /') <(echo "$other" | awk -F'|' '{print $3 "|"}'))
  header="| measure | this build | $OTHER_LABEL |
|---|---|---|"
else
  table=$this
  header="| measure | this build |
|---|---|"
fi
report="<!-- guard -->
## What keeping a download to one version costs

Made by \`bench/guard.sh\` on $(date +%F), $(uname -m), $(nproc) cores, on 127.0.0.1.

$header
$table
<!-- /guard -->"
write_results_section guard "$report"
echo "$report"
