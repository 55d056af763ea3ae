#!/usr/bin/env bash
# End to end in a real browser: pages open in headless Chromium, one of them with a policy that
# forbids inline scripts, reload themselves once their files are exported again, while live reload
# is on; once its server is gone, it tries a bounded number of
# times to reconnect, then stops.
#   chromium-live-reload.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"

mkdir -p "$work/site" "$work/profile" "$work/profile-csp"
printf '<!DOCTYPE html>\n<html><head><title>v1</title></head><body><h1>v1</h1></body></html>\n' > "$work/site/start.html"
# Many exports forbid inline scripts: such a page listens through the script the server serves.
csp_page() {
  printf '<!DOCTYPE html>\n<html><head><meta http-equiv="Content-Security-Policy" content="script-src %s">' "'self'"
  printf '<title>%s</title></head><body><h1>%s</h1></body></html>\n' "$1" "$1"
}
csp_page v1 > "$work/site/csp.html"
mkfifo "$work/commands"
"$program" --serve "$work/site" 0 < "$work/commands" > "$work/out" 2> "$work/log" &
worker_pid=$!
exec 3> "$work/commands"
wait_for "prototypes directory" 10 1 "$work/out" || fail "the worker did not start"
port=$(sed -n 's/^serving at: .*:\([0-9]*\)$/\1/p' "$work/out")
echo "live-reload on" >&3
wait_for "live reload: on" 10 1 "$work/out" || fail "live reload did not come on"

open_in_chromium "http://127.0.0.1:$port/start.html" "$work/profile" "$work/chromium.out"
# Headless Chromium opens one page: the other page gets a browser of its own, with its own shared
# worker and stream, so that its reload shows that its own script ran.
open_in_chromium "http://127.0.0.1:$port/csp.html" "$work/profile-csp" "$work/chromium-csp.out"
wait_for '"GET /.plorin/events HTTP/1.1" 200' 60 2 || fail "the pages did not listen for changes"
wait_for '"GET /start.html HTTP/1.1" 200' 1 || fail "the page was not loaded"
wait_for '"GET /csp.html HTTP/1.1" 200' 20 || fail "the page with a security policy was not loaded"
wait_for '"GET /.plorin/live-reload.js HTTP/1.1" 200' 20 2 || fail "the pages did not load the served script"
sleep 1

printf '<!DOCTYPE html>\n<html><head><title>v2</title></head><body><h1>v2</h1></body></html>\n' > "$work/site/start.html"
csp_page v2 > "$work/site/csp.html"
wait_for '"GET /start.html HTTP/1.1" 200' 20 2 || fail "the page did not reload after its file changed"
wait_for '"GET /csp.html HTTP/1.1" 200' 20 2 || fail "the page with a security policy did not reload after its file changed"
wait_for '"GET /.plorin/events HTTP/1.1" 200' 20 4 || fail "the reloaded pages did not listen again"

# The server goes; what takes its port counts the pages' attempts to reconnect for 45 seconds.
kill -KILL "$worker_pid"; wait "$worker_pid" 2>/dev/null; worker_pid=""
attempts=$(python3 - "$port" <<'PY'
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(50)
listener.settimeout(0.5)
start, times = time.monotonic(), []
while time.monotonic() - start < 45:
    try:
        connection, _ = listener.accept()
        connection.close()
        times.append(round(time.monotonic() - start, 1))
    except socket.timeout:
        pass
print(" ".join(map(str, times)))
PY
)
count=$(wc -w <<<"$attempts")
last=$(awk '{print $NF}' <<<"$attempts")
echo "reconnection attempts at (s): $attempts"
[ "$count" -ge 2 ] || fail "the page did not try to reconnect"
# Two browsers, each at most ten retries and its first attempt.
[ "$count" -le 24 ] || fail "the pages kept reconnecting: $count attempts"
awk -v last="$last" 'BEGIN { exit !(last < 40) }' || fail "the page was still reconnecting after 40 s"
echo "PASSED: the open pages reloaded after their files changed (one of them forbidding inline scripts), and stopped reconnecting after their server went"
