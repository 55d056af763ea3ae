#!/usr/bin/env bash
# Serves one generated folder with the worker, python3 -m http.server and nginx (one worker
# process, sendfile on), side by side on 127.0.0.1, measures each with wrk and bench/measure.py,
# and writes the figures to bench/RESULTS.md.
#   bench/run.sh [seconds per wrk run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN=${1:-5}

missing=()
for p in wrk nginx-light curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ -x build/Plorin_Server ] || ./build.sh test >/dev/null

OUT=$(pwd)/bench/out
rm -rf "$OUT" && mkdir -p "$OUT/site/list"
python3 - "$OUT/site" <<'PY'
import os, sys
site = sys.argv[1]
with open(os.path.join(site, "small.html"), "w") as f:
    f.write("<!DOCTYPE html><html><body>" + "<p>prototype page</p>" * 100 + "</body></html>\n")
with open(os.path.join(site, "big.bin"), "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(100):
        f.write(chunk)
for i in range(10000):
    open(os.path.join(site, "list", f"page-{i:05d}.html"), "w").close()
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORKER_PORT=$(free_port); PYTHON_PORT=$(free_port); NGINX_PORT=$(free_port)

cat > "$OUT/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $OUT/nginx.pid;
error_log $OUT/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $OUT/site;
    autoindex on;
  }
}
CONF

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

./build/Plorin_Server --serve "$OUT/site" "$WORKER_PORT" > "$OUT/worker.out" 2>/dev/null & pids+=($!)
WORKER_PID=$!
(cd "$OUT/site" && exec python3 -m http.server --bind 127.0.0.1 "$PYTHON_PORT" >/dev/null 2>&1) & pids+=($!)
nginx -c "$OUT/nginx.conf" & pids+=($!)
sleep 1

# The section that bench/hostile.sh writes stays.
hostile=$(sed -n '/<!-- hostile -->/,/<!-- \/hostile -->/p' bench/RESULTS.md 2>/dev/null || true)
python3 bench/measure.py \
  --seconds "$SECONDS_PER_RUN" --worker-pid "$WORKER_PID" --worker "$WORKER_PORT" \
  --python "$PYTHON_PORT" --nginx "$NGINX_PORT" --exe build/Plorin_Server --site "$OUT/site" \
  > bench/RESULTS.md
[ -z "$hostile" ] || printf '\n%s\n' "$hostile" >> bench/RESULTS.md
cat bench/RESULTS.md
