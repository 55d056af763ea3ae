#!/usr/bin/env bash
# Review remarks at the server (bench/review.py): a page's remarks with 1,000 in the folder, and
# how soon another open page hears of a new one. Writes the "review" section of bench/RESULTS.md.
# The cost of review when it is off is bench/compare.sh's to show, against the build before it.
#   bench/review.sh [OTHER]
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

# Review at a real project's size, in headless Chromium (bench/review_scale.py), in a network
# namespace with only loopback: this build, and the build given as OTHER beside it.
other=${1:-}
scale() {
  unshare -n bash -c 'ip link set lo up; exec python3 bench/review_scale.py --program "$1"' _ "$1"
}
this_build=$(scale ./build/Plorin_Server)
other_build='{}'
[ -n "$other" ] && other_build=$(scale "$other")
rows=$(python3 - "$this_build" "$other_build" <<'PY'
import json, sys
this, other = json.loads(sys.argv[1]), json.loads(sys.argv[2])
def cell(figures, key, unit, digits=0):
    return f"{figures[key]:.{digits}f} {unit}" if key in figures else "–"
rows = [
    ("a scroll step (40 px, two frames) on a page of 400 items, p95 of 60: no remarks / 300 remarks",
     lambda f: f"{cell(f, 'scroll_p95_ms_none', 'ms', 1)} / {cell(f, 'scroll_p95_ms_300', 'ms', 1)}"),
    ("long tasks in the 3 s after that page loaded: no remarks / 300 remarks",
     lambda f: f"{cell(f, 'long_tasks_ms_none', 'ms')} / {cell(f, 'long_tasks_ms_300', 'ms')}"),
    ("bytes the open page of 300 remarks receives for one new remark posted elsewhere",
     lambda f: cell(f, "bytes_per_new_remark", "B")),
    ("start.html p99 of 200 requests: quiet / while 5 open pages hear of a burst of 20 remarks",
     lambda f: f"{cell(f, 'start_p99_ms_quiet', 'ms', 1)} / {cell(f, 'start_p99_ms_burst', 'ms', 1)}"),
    ("folder at its caps (5,000 remarks of 2,000 characters on one page, a list of that size)",
     lambda f: cell(f, "caps_list_mb", "MB", 1)),
    ("the worker's memory there: idle / with 20 readers of that list that never read",
     lambda f: f"{cell(f, 'caps_rss_mb_idle', 'MB')} / {cell(f, 'caps_rss_mb_20_readers', 'MB')}"),
    ("start.html while those 20 readers hang",
     lambda f: cell(f, "caps_start_ms_with_readers", "ms", 1)),
]
for name, show in rows:
    print(f"| {name} | {show(this)} | {show(other) if other else '–'} |")
PY
)
report="<!-- review-scale -->
## Review at a real project's size

Made by \`bench/review.sh ${other:-}\` on $(date +%F), $(uname -m), $(nproc) cores, headless Chromium at
1200×800 on 127.0.0.1. The other build: ${other:-none given}.

| measure | this build | other build |
|---|---|---|
$rows
<!-- /review-scale -->"
write_results_section review-scale "$report"
echo "$report"
