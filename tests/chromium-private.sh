#!/usr/bin/env bash
# A private server in a real browser: an invited person's link opens the page, and the cookie it
# sets brings in everything the page loads (a style sheet, a script, live reload's scripts and
# stream), and the page reloads after a new export; someone with the plain address gets the
# closed door and nothing else.
#   chromium-private.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "$0")/chromium-support.sh" "$0" "$@"

mkdir -p "$work/site" "$work/profile" "$work/profile-stranger"
page() {
  printf '<!DOCTYPE html>\n<html><head><title>%s</title><link rel="stylesheet" href="style.css">' "$1"
  printf '<script src="app.js"></script></head><body><h1>%s</h1></body></html>\n' "$1"
}
page v1 > "$work/site/start.html"
printf 'h1 { color: teal }\n' > "$work/site/style.css"
printf 'document.title += " ready";\n' > "$work/site/app.js"
mkfifo "$work/commands"
"$program" --serve "$work/site" 0 --private 张三 < "$work/commands" > "$work/out" 2> "$work/log" &
worker_pid=$!
exec 3> "$work/commands"
wait_for "^张三: " 10 1 "$work/out" || fail "the worker did not start"
port=$(sed -n 's/^serving at: .*:\([0-9]*\)$/\1/p' "$work/out")
key=$(sed -n 's/^张三: .*?key=\(.*\)$/\1/p' "$work/out")
[ ${#key} -eq 32 ] || fail "no key in: $(cat "$work/out")"
echo "live-reload on" >&3
wait_for "live reload: on" 10 1 "$work/out" || fail "live reload did not come on"

open_in_chromium "http://127.0.0.1:$port/start.html?key=$key" "$work/profile" "$work/chromium.out"
open_in_chromium "http://127.0.0.1:$port/start.html" "$work/profile-stranger" "$work/chromium-stranger.out"

wait_for ' - 张三 \[.*"GET /start.html?key=\*\*\* HTTP/1.1" 200' 60 || fail "the invited page was not loaded"
wait_for ' - 张三 \[.*"GET /style.css HTTP/1.1" 200' 20 || fail "the style sheet did not come in with the cookie"
wait_for ' - 张三 \[.*"GET /app.js HTTP/1.1" 200' 20 || fail "the script did not come in with the cookie"
wait_for ' - 张三 \[.*"GET /.plorin/events HTTP/1.1" 200' 20 || fail "the page did not listen for changes"
wait_for ' - - \[.*"GET /start.html HTTP/1.1" 403' 20 || fail "the plain address was not refused"
sleep 1

page v2 > "$work/site/start.html"
wait_for ' - 张三 \[.*"GET /start.html?key=\*\*\* HTTP/1.1" 200' 20 2 || fail "the invited page did not reload after the export"
grep -q -- "$key" "$work/log" && fail "a key in the log"
# The stranger's browser got the door only: nothing it asked for after it was let in.
grep ' - - \[' "$work/log" | grep -v '" 403 ' | grep -v 'favicon.ico' && fail "a stranger got something"
echo "PASSED: the invited page and all it loads came in through the cookie and reloaded after the export; the stranger got the closed door"
