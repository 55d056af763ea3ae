#!/usr/bin/env bash
# Publishing over a shaped link (bench/browser/shaper.py: office Wi-Fi, 20 Mbit/s and 5 ms each
# way, in user space): a WebDAV server (Apache with mod_dav, tests/webdav_server.py), an SFTP
# server (OpenSSH, tests/sftp_server.py) and an S3-compatible one (Ceph's RADOS Gateway,
# tests/s3_server.py) in one network namespace of this script's own, the program's --publish in
# another, nothing leaving them. An export of the kind designers share (5,700 files, 38 MB)
# published the first time, then again after one page changed: the time, the files sent and
# copied, the requests the WebDAV server saw.
# Writes the "publish" section of bench/RESULTS.md.
#   bench/publish.sh [RATE_MBIT DELAY_MS]
set -euo pipefail
cd "$(dirname "$0")/.."
RATE=${1:-20} DELAY=${2:-5}
. bench/common.sh
bench_prepare
OUT=$(mktemp -d)
chmod 755 "$OUT" # Apache serves below it as www-data
CLIENT=plorin-pub-client SERVER=plorin-pub-server
cleanup() {
  for ns in "$CLIENT" "$SERVER"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  [ -n "${shaper:-}" ] && kill "$shaper" 2>/dev/null || true
  sleep 0.5
  ip netns del "$CLIENT" 2>/dev/null || true
  ip netns del "$SERVER" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$OUT"
}
trap cleanup EXIT
ip netns add "$CLIENT"; ip netns add "$SERVER"
ip -n "$CLIENT" link set lo up; ip -n "$SERVER" link set lo up
python3 bench/browser/shaper.py ppc0 pps0 "$RATE" "$DELAY" < <(sleep 3600) > "$OUT/shaper.log" 2>&1 &
shaper=$!
for _ in $(seq 1 50); do grep -q ready "$OUT/shaper.log" && break; sleep 0.1; done
ip link set ppc0 netns "$CLIENT"; ip link set pps0 netns "$SERVER"
ip -n "$CLIENT" addr add 10.232.0.2/24 dev ppc0; ip -n "$CLIENT" link set ppc0 up
ip -n "$SERVER" addr add 10.232.0.1/24 dev pps0; ip -n "$SERVER" link set pps0 up
sleep 1

# The export: 300 pages, 5,400 pictures and scripts, about 38 MB.
python3 - "$OUT/export" <<'PY'
import os, random, sys
random.seed(11)
root = sys.argv[1]
for n in range(300):
    folder = os.path.join(root, "页面", f"模块 {n // 30}")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, f"页面 {n:03d}.html"), "w").write(f"<html><body>{n}" + "<p>原型</p>" * 300 + "</body></html>")
for n in range(5400):
    folder = os.path.join(root, "images", f"{n // 200:02d}")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, f"{n:04d}.png"), "wb").write(random.randbytes(random.randint(2000, 11500)))
open(os.path.join(root, "start.html"), "w").write("<html><body>start</body></html>")
PY
mkdir -p "$OUT/server"
ip netns exec "$SERVER" python3 tests/webdav_server.py "$OUT/server" designer bench-password 10.232.0.1 > "$OUT/server.log" 2>&1 &
for _ in $(seq 1 100); do grep -q "port: " "$OUT/server.log" && break; sleep 0.1; done
port=$(sed -n 's/^port: //p' "$OUT/server.log")
files=$(find "$OUT/export" -type f | wc -l)
megabytes=$(du -sm --apparent-size "$OUT/export" | cut -f1)

mkdir -p "$OUT/sftp"
ip netns exec "$SERVER" python3 tests/sftp_server.py "$OUT/sftp" plorin-bench bench-password 10.232.0.1 > "$OUT/sftp.log" 2>&1 &
for _ in $(seq 1 100); do grep -q "home: " "$OUT/sftp.log" && break; sleep 0.1; done
sftp_port=$(sed -n 's/^port: //p' "$OUT/sftp.log")
fingerprint=$(sed -n 's/^fingerprint: //p' "$OUT/sftp.log")
sftp_home=$(sed -n 's/^home: //p' "$OUT/sftp.log")

publish() { # TARGET [ARGUMENT…]; prints "seconds|the program's last line"
  local started ended last
  started=$(date +%s.%N)
  last=$(PLORIN_PUBLISH_PASSWORD=${PLORIN_BENCH_PASSWORD:-bench-password} ip netns exec "$CLIENT" ./build/Plorin_Server --publish "$OUT/export" "$@" | tail -1)
  ended=$(date +%s.%N)
  case "$last" in 已发布*) ;; *) echo "the publish failed: $last" >&2; exit 1 ;; esac
  echo "$(python3 -c "print(f'{$ended - $started:.1f}')")|$last"
}
requests() { wc -l < "$OUT/server/apache-access.log"; }
change() { python3 -c "import sys; open(sys.argv[1], 'a').write('<p>改了</p>')" "$OUT/export/页面/模块 0/页面 000.html"; }
mkdir -p "$OUT/s3"
ip netns exec "$SERVER" python3 tests/s3_server.py "$OUT/s3" 10.232.0.1 > "$OUT/s3.log" 2>&1 &
for _ in $(seq 1 600); do grep -q "port: " "$OUT/s3.log" && break; sleep 0.2; done
s3_port=$(sed -n 's/^port: //p' "$OUT/s3.log")
dav=("http://10.232.0.1:$port/share" --user designer)
sftp=("sftp://plorin-bench@10.232.0.1:$sftp_port$sftp_home/share" --host-key "$fingerprint")
first=$(publish "${dav[@]}"); after_first=$(requests)
change
second=$(publish "${dav[@]}"); after_second=$(requests)
sftp_first=$(publish "${sftp[@]}")
change
sftp_second=$(publish "${sftp[@]}")
s3=("s3+http://10.232.0.1:$s3_port/share" --user PLORINTESTKEY)
s3_first=$(PLORIN_BENCH_PASSWORD="plorin test secret/9f" publish "${s3[@]}")
change
s3_second=$(PLORIN_BENCH_PASSWORD="plorin test secret/9f" publish "${s3[@]}")
report="<!-- publish -->
## Publishing to WebDAV, SFTP and S3 over a shaped link

Made by \`bench/publish.sh\` on $(date +%F), $(uname -m), $(nproc) cores: Apache with mod_dav, OpenSSH and Ceph's RADOS Gateway in one network namespace, \`--publish\` in another, ${RATE} Mbit/s and ${DELAY} ms each way between them. The export: $files files, $megabytes MB. Files go on several connections at once: four for WebDAV, eight for SFTP, thirty-two for S3.

| publish | time | what the program said | requests the server saw |
|---|---|---|---|
| WebDAV, the first | ${first%%|*} s | ${first#*|} | $after_first |
| WebDAV, after one page changed | ${second%%|*} s | ${second#*|} | $((after_second - after_first)) |
| SFTP, the first | ${sftp_first%%|*} s | ${sftp_first#*|} | |
| SFTP, after one page changed | ${sftp_second%%|*} s | ${sftp_second#*|} | |
| S3 (Ceph's gateway), the first | ${s3_first%%|*} s | ${s3_first#*|} | |
| S3, after one page changed | ${s3_second%%|*} s | ${s3_second#*|} | |

Before several connections, on one, the first WebDAV publish took 116.9 s (5,785 requests).
<!-- /publish -->"
write_results_section publish "$report"
echo "$report"
