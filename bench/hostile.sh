#!/usr/bin/env bash
# The worker and nginx (one process) on a hostile or clumsy network, side by side on 127.0.0.1:
# a crowd of slow request headers, a crowd of stalled downloads, and memory after a mixed load.
# Writes its section of bench/RESULTS.md (between the markers), replacing an earlier one.
#   bench/hostile.sh [seconds of mixed load, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
LOAD_SECONDS=${1:-30}

. bench/common.sh
bench_prepare

OUT=$(pwd)/bench/out-hostile
rm -rf "$OUT" && mkdir -p "$OUT/site/list"
python3 - "$OUT/site" <<'PY'
import os, sys
site = sys.argv[1]
with open(os.path.join(site, "small.html"), "w") as f:
    f.write("<!DOCTYPE html><html><body>" + "<p>prototype page</p>" * 100 + "</body></html>\n")
with open(os.path.join(site, "one.bin"), "wb") as f:
    f.write(os.urandom(1 << 20))
with open(os.path.join(site, "huge.bin"), "wb") as f:
    f.truncate(200 << 20)
for i in range(10000):
    open(os.path.join(site, "list", f"page-{i:05d}.html"), "w").close()
PY

WORKER_PORT=$(free_port); NGINX_PORT=$(free_port)
write_nginx_conf "$OUT" "$NGINX_PORT"
./build/Plorin_Server --serve "$OUT/site" "$WORKER_PORT" > "$OUT/worker.out" 2>/dev/null & BENCH_PIDS+=($!)
WORKER_PID=$!
nginx -c "$OUT/nginx.conf" & BENCH_PIDS+=($!)
sleep 1

section=$(python3 bench/hostile.py --worker-pid "$WORKER_PID" --load-seconds "$LOAD_SECONDS" \
  --name worker --port "$WORKER_PORT" --name "nginx (1 process)" --port "$NGINX_PORT")
report="<!-- hostile -->
## On a hostile or clumsy network

Made by \`bench/hostile.sh $LOAD_SECONDS\` on $(date +%F), $(uname -m), $(nproc) cores; both servers on 127.0.0.1.

$section
<!-- /hostile -->"
write_results_section hostile "$report"
echo "$report"
