#!/usr/bin/env bash
# The worker and nginx (one process) on a hostile or clumsy network, side by side on 127.0.0.1:
# a crowd of slow request headers, a crowd of stalled downloads, and memory after a mixed load.
# Writes its section of bench/RESULTS.md (between the markers), replacing an earlier one.
#   bench/hostile.sh [seconds of mixed load, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
LOAD_SECONDS=${1:-30}

missing=()
for p in wrk nginx-light python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ -x build/Plorin_Server ] || ./build.sh test >/dev/null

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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORKER_PORT=$(free_port); NGINX_PORT=$(free_port)
cat > "$OUT/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
pid $OUT/nginx.pid;
error_log $OUT/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  sendfile on;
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
nginx -c "$OUT/nginx.conf" & pids+=($!)
sleep 1

section=$(python3 bench/hostile.py --worker-pid "$WORKER_PID" --load-seconds "$LOAD_SECONDS" \
  --name worker --port "$WORKER_PORT" --name "nginx (1 process)" --port "$NGINX_PORT")
report="<!-- hostile -->
## On a hostile or clumsy network

Made by \`bench/hostile.sh $LOAD_SECONDS\` on $(date +%F), $(uname -m), $(nproc) cores; both servers on 127.0.0.1.

$section
<!-- /hostile -->"
touch bench/RESULTS.md
python3 - "$report" <<'PY'
import re, sys
report = sys.argv[1]
text = open("bench/RESULTS.md").read()
pattern = re.compile(r"<!-- hostile -->.*?<!-- /hostile -->", re.S)
text = pattern.sub(lambda m: report, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + report + "\n"
open("bench/RESULTS.md", "w").write(text)
PY
echo "$report"
