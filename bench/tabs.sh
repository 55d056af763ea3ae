#!/usr/bin/env bash
# Live reload with many tabs of one prototype open in one browser (headless Chromium, in a
# network namespace of its own with only loopback): how many load, and how many reload after a
# change; with the pages' shared worker, and as in a browser without SharedWorker, where each tab
# holds its own event stream. Writes its section of bench/RESULTS.md.
#   bench/tabs.sh [TABS, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
TABS=${1:-10}
. bench/common.sh
NPM=$(pwd)/bench/out-browser/npm
if [ ! -d "$NPM/node_modules/puppeteer-core" ]; then
  npm install --silent --no-audit --no-fund --prefix "$NPM" puppeteer-core@22 >/dev/null
fi
cp bench/browser/tabs.mjs "$NPM/tabs.mjs"
[ -x build/Plorin_Server ] || ./build.sh test >/dev/null

# Prints the JSON line of tabs.mjs and the number of event streams the worker saw. $1: mode.
one_run() {
  unshare -n bash -s "$1" "$TABS" "$NPM" <<'RUN'
set -euo pipefail
ip link set lo up
mode=$1 tabs=$2 npm=$3
work=$(mktemp -d)
trap 'kill "$worker" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site"
printf '<!DOCTYPE html><html><head><title>prototype</title></head><body><h1>prototype</h1></body></html>\n' > "$work/site/start.html"
mkfifo "$work/commands"
./build/Plorin_Server --serve "$work/site" 0 < "$work/commands" > "$work/out" 2> "$work/log" &
worker=$!
exec 3> "$work/commands"
for _ in $(seq 1 50); do grep -q "prototypes directory" "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/^serving at: .*:\([0-9]*\)$/\1/p' "$work/out")
echo "live-reload on" >&3
for _ in $(seq 1 50); do grep -q "live reload: on" "$work/out" && break; sleep 0.1; done
(cd "$npm" && node tabs.mjs "http://127.0.0.1:$port/start.html" "$work/site/start.html" "$tabs" "$mode")
grep -c '"GET /.plorin/live-reload HTTP' "$work/log" || true
RUN
}

describe() { # JSON-LINE STREAMS
  python3 - "$1" "$2" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
slowest = ", the last %.1f s after the change" % (r["slowest_ms"] / 1000) if r["slowest_ms"] else ""
print("%d of %d tabs loaded (within 10 s each); %d reloaded after the page was exported again%s; event streams opened: %s"
      % (r["loaded"], r["tabs"], r["reloaded"], slowest, sys.argv[2]))
PY
}

shared=$(one_run shared)
without=$(one_run no-shared-worker)
report="<!-- tabs -->
## Live reload with $TABS tabs of one prototype

Made by \`bench/tabs.sh $TABS\` on $(date +%F): Chromium $(chromium --version 2>/dev/null | awk '{print $2}'), headless, the worker on loopback in a network namespace of its own. A browser opens at most six HTTP/1.1 connections to a server.

- with the pages' shared worker (one event stream for all tabs): $(describe "$(sed -n 1p <<<"$shared")" "$(sed -n 2p <<<"$shared")")
- as in a browser without SharedWorker (a stream per tab): $(describe "$(sed -n 1p <<<"$without")" "$(sed -n 2p <<<"$without")")
<!-- /tabs -->"
write_results_section tabs "$report"
echo "$report"
