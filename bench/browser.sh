#!/usr/bin/env bash
# The page load that colleagues feel: a generated export-like prototype (a start page, a few dozen
# real JavaScript and CSS files from npm packages, data files, a hundred images) loaded in
# headless Chromium over a shaped link between two network namespaces of this script's own: the
# servers in one, the browser in the other, and nothing leaves them. The link is shaped in user
# space (bench/browser/shaper.py: two TAP devices, a rate and a delay each way) so that it works
# where the kernel has no netem. Office Wi-Fi: 20 Mbit/s, 5 ms; a phone: 5 Mbit/s, 30 ms.
# For each server, the median of RUNS loads: time to the load event and bytes, first visit (empty
# cache) and revisit (the cache revalidates). Other builds of the worker (earlier commits) run
# beside this one when given, each with the label its row gets. Writes its section of bench/RESULTS.md.
#   bench/browser.sh [RUNS, default 5] [OTHER_PROGRAM LABEL]...
# LINKS="20:5" measures only the office link (RATE_MBIT:DELAY_MS pairs; both by default).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
shift || true
OTHERS=("$@")
. bench/common.sh
bench_prepare
missing=()
for p in chromium iproute2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node from Debian unless this machine already has a node and npm of its own.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }

OUT=$(pwd)/bench/out-browser
SITE=$OUT/site
mkdir -p "$OUT"
if [ ! -d "$OUT/npm/node_modules/puppeteer-core" ]; then
  npm install --silent --no-audit --no-fund --prefix "$OUT/npm" puppeteer-core@22 jquery@3 lodash@4 moment@2 \
    vue@3 react@18 react-dom@18 bootstrap@5 >/dev/null
fi
cp bench/browser/load.mjs "$OUT/npm/load.mjs"

rm -rf "$SITE" && mkdir -p "$SITE/js" "$SITE/css" "$SITE/data" "$SITE/images"
python3 - "$OUT/npm/node_modules" "$SITE" <<'PY'
import json, os, random, struct, sys, zlib
modules, site = sys.argv[1], sys.argv[2]
random.seed(7)
libraries = ["jquery/dist/jquery.js", "lodash/lodash.js", "moment/moment.js", "vue/dist/vue.global.js",
             "react/umd/react.development.js", "react-dom/umd/react-dom.development.js",
             "bootstrap/dist/js/bootstrap.bundle.js"]
styles = ["bootstrap/dist/css/bootstrap.css", "bootstrap/dist/css/bootstrap-grid.css",
          "bootstrap/dist/css/bootstrap-utilities.css"]
scripts, sheets = [], []
for path in libraries:
    name = os.path.basename(path)
    open(os.path.join(site, "js", name), "wb").write(open(os.path.join(modules, path), "rb").read())
    scripts.append("js/" + name)
# An export's own page scripts: pieces of real code, a few dozen of them.
source = open(os.path.join(modules, "lodash/lodash.js")).read() + open(os.path.join(modules, "vue/dist/vue.global.js")).read()
for i in range(24):
    start = random.randrange(0, len(source) - 40000)
    open(os.path.join(site, "js", f"page-{i:02d}.js"), "w").write("/* page */\n" + source[start:start + random.randrange(8000, 30000)].replace("*/", "* /"))
    scripts.append(f"js/page-{i:02d}.js")
for path in styles:
    name = os.path.basename(path)
    open(os.path.join(site, "css", name), "wb").write(open(os.path.join(modules, path), "rb").read())
    sheets.append("css/" + name)
for i in range(6):
    rows = [{"id": n, "name": f"组件 {n}", "x": random.randrange(1000), "y": random.randrange(800), "visible": n % 3 != 0} for n in range(800)]
    json.dump({"page": i, "widgets": rows}, open(os.path.join(site, "data", f"page-{i}.json"), "w"), ensure_ascii=False)
def png(width, height):
    raw = b"".join(b"\0" + bytes(random.getrandbits(8) for _ in range(width * 3)) for _ in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
images = []
for i in range(100):
    open(os.path.join(site, "images", f"img-{i:03d}.png"), "wb").write(png(96, 88))
    images.append(f"images/img-{i:03d}.png")
page = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>原型</title>"]
page += [f'<link rel="stylesheet" href="{s}">' for s in sheets]
page += ["</head><body><h1>原型首页</h1>"]
page += [f'<img src="{p}" width="96" height="88">' for p in images]
page += [f'<script src="{s}"></script>' for s in scripts]
page += ["<script>" + "".join(f"fetch('data/page-{i}.json');" for i in range(6)) + "</script></body></html>"]
open(os.path.join(site, "start.html"), "w").write("\n".join(page))
PY

CLIENT=plorin-browser-client SERVER=plorin-browser-server
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Everything that runs in the namespaces ends with them, whoever started it.
  for ns in "$CLIENT" "$SERVER"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.5
  ip netns del "$CLIENT" 2>/dev/null || true
  ip netns del "$SERVER" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$CLIENT"; ip netns add "$SERVER"
ip -n "$CLIENT" link set lo up; ip -n "$SERVER" link set lo up

in_server() { ip netns exec "$SERVER" "$@"; }
nginx_conf() { # NAME PORT GZIP-LINES
  cat > "$OUT/nginx-$1.conf" <<CONF
worker_processes 1;
daemon off;
pid $OUT/nginx-$1.pid;
error_log $OUT/nginx-$1-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  $3
  server { listen $2; root $SITE; }
}
CONF
}
nginx_conf default 8003 "gzip on;"
GZIP_ALL="gzip on; gzip_comp_level 6; gzip_types text/css application/javascript text/javascript application/json image/svg+xml text/plain application/xml;"
nginx_conf gzip 8004 "$GZIP_ALL"
# As the worker does: every revisit asks whether each file changed, so a re-export shows at once.
nginx_conf revalidate 8005 "$GZIP_ALL add_header Cache-Control no-cache;"
in_server ./build/Plorin_Server --serve "$SITE" 8001 >/dev/null 2>&1 & pids+=($!)
in_server python3 -m http.server 8002 --directory "$SITE" >/dev/null 2>&1 & pids+=($!)
in_server nginx -c "$OUT/nginx-default.conf" & pids+=($!)
in_server nginx -c "$OUT/nginx-gzip.conf" & pids+=($!)
in_server nginx -c "$OUT/nginx-revalidate.conf" & pids+=($!)
NAMES=("worker" "python3 -m http.server" "nginx (Debian's gzip: HTML only)" "nginx (gzip for all text types)"
  "nginx (gzip for all, Cache-Control: no-cache)")
PORTS=(8001 8002 8003 8004 8005)
for ((o = 0; o + 1 < ${#OTHERS[@]}; o += 2)); do
  port=$((8010 + o / 2))
  in_server "${OTHERS[$o]}" --serve "$SITE" "$port" >/dev/null 2>&1 & pids+=($!)
  NAMES+=("worker, ${OTHERS[$((o + 1))]}")
  PORTS+=("$port")
done

measure_link() { # RATE_MBIT DELAY_MS
  python3 bench/browser/shaper.py pbc0 pbs0 "$1" "$2" < <(sleep 3600) > "$OUT/shaper.log" 2>&1 &
  local shaper=$!
  for _ in $(seq 1 50); do grep -q ready "$OUT/shaper.log" && break; sleep 0.1; done
  ip link set pbc0 netns "$CLIENT"; ip link set pbs0 netns "$SERVER"
  ip -n "$CLIENT" addr add 10.231.0.2/24 dev pbc0; ip -n "$CLIENT" link set pbc0 up
  ip -n "$SERVER" addr add 10.231.0.1/24 dev pbs0; ip -n "$SERVER" link set pbs0 up
  # A default route into the link, which leads nowhere beyond the server's namespace: without one,
  # Chromium takes the namespace for offline and loads nothing.
  ip -n "$CLIENT" route add default via 10.231.0.1 dev pbc0
  sleep 1
  for i in "${!PORTS[@]}"; do : > "$OUT/loads-$i.json"; done
  # The servers take turns, so that a drift of the machine's speed falls on all of them alike.
  for _ in $(seq 1 "$RUNS"); do
    for i in "${!PORTS[@]}"; do
      (cd "$OUT/npm" && ip netns exec "$CLIENT" node load.mjs "http://10.231.0.1:${PORTS[$i]}/start.html") >> "$OUT/loads-$i.json" \
        || echo "a load of ${NAMES[$i]} failed" >&2
    done
  done
  kill "$shaper"; wait "$shaper" 2>/dev/null || true
  python3 - "$1" "$2" "$RUNS" "${NAMES[@]}" <<'PY'
import json, statistics, sys
rate, delay, runs, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
print(f"\n{rate} Mbit/s, {delay} ms each way (median of {runs}):\n")
print("| server | first visit, s | first visit, MB | revisit, s | revisit, MB |")
print("|---|---|---|---|---|")
for i, name in enumerate(names):
    loads = [json.loads(line) for line in open(f"bench/out-browser/loads-{i}.json") if line.strip()]
    med = lambda visit, key: statistics.median(l[visit][key] for l in loads)
    print(f"| {name} | {med('first', 'ms') / 1000:.2f} | {med('first', 'bytes') / 1e6:.2f} | "
          f"{med('again', 'ms') / 1000:.2f} | {med('again', 'bytes') / 1e6:.2f} |")
PY
}

section="<!-- browser -->
## Page load in a real browser over a shaped link

Made by \`bench/browser.sh $RUNS\` on $(date +%F): Chromium $(chromium --version 2>/dev/null | awk '{print $2}'), headless,
loading an export-like start page ($(find "$SITE" -type f | wc -l) files: $(du -sb "$SITE/js" "$SITE/css" | awk '{s+=$1} END {printf "%.1f", s/1e6}') MB of
JavaScript and CSS, $(du -sb "$SITE/images" | awk '{printf "%.1f", $1/1e6}') MB of images, data files); time to the load event.
$(for link in ${LINKS:-20:5 5:30}; do measure_link "${link%%:*}" "${link##*:}"; done)
<!-- /browser -->"
write_results_section browser "$section"
echo "$section"
