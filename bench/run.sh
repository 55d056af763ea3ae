#!/usr/bin/env bash
# Serves one generated folder with the worker, python3 -m http.server, nginx (one worker process,
# sendfile on) and lighttpd (one process, its defaults), side by side on 127.0.0.1, measures each with wrk and bench/measure.py,
# and writes the figures to bench/RESULTS.md.
#   bench/run.sh [seconds per wrk run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN=${1:-5}

. bench/common.sh
bench_prepare

OUT=$(pwd)/bench/out
rm -rf "$OUT" && mkdir -p "$OUT/site/list"
python3 - "$OUT/site" <<'PY'
import os, sys
site = sys.argv[1]
# The start page of an export: about 8 KB of markup.
with open(os.path.join(site, "start.html"), "w") as f:
    f.write("<!DOCTYPE html><html><head><title>原型</title></head><body>"
            + "<div class=\"panel\"><p>prototype page, generated export</p></div>" * 130 + "</body></html>\n")
with open(os.path.join(site, "big.bin"), "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(100):
        f.write(chunk)
for i in range(10000):
    open(os.path.join(site, "list", f"page-{i:05d}.html"), "w").close()
PY

WORKER_PORT=$(free_port); PYTHON_PORT=$(free_port); NGINX_PORT=$(free_port); LIGHTTPD_PORT=$(free_port)

write_nginx_conf "$OUT" "$NGINX_PORT"
write_lighttpd_conf "$OUT" "$LIGHTTPD_PORT"

./build/Plorin_Server --serve "$OUT/site" "$WORKER_PORT" > "$OUT/worker.out" 2>/dev/null & BENCH_PIDS+=($!)
WORKER_PID=$!
(cd "$OUT/site" && exec python3 -m http.server --bind 127.0.0.1 "$PYTHON_PORT" >/dev/null 2>&1) & BENCH_PIDS+=($!)
nginx -c "$OUT/nginx.conf" & BENCH_PIDS+=($!)
lighttpd -D -f "$OUT/lighttpd.conf" & BENCH_PIDS+=($!)
sleep 1

# The sections that other scripts and people write (each between <!-- name --> markers) stay.
kept=$(sed -n '/^<!-- [a-z]* -->$/,$p' bench/RESULTS.md 2>/dev/null || true)
python3 bench/measure.py \
  --seconds "$SECONDS_PER_RUN" --worker-pid "$WORKER_PID" --worker "$WORKER_PORT" \
  --python "$PYTHON_PORT" --nginx "$NGINX_PORT" --lighttpd "$LIGHTTPD_PORT" --exe build/Plorin_Server --site "$OUT/site" \
  > bench/RESULTS.md
[ -z "$kept" ] || printf '\n%s\n' "$kept" >> bench/RESULTS.md
cat bench/RESULTS.md
