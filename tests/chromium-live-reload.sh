#!/usr/bin/env bash
# End to end in a real browser: a page open in headless Chromium reloads itself once its file is
# exported again, while live reload is on.
#   chromium-live-reload.sh PROGRAM
# Runs in a network namespace of its own with only loopback, so that nothing Chromium may send
# leaves the machine.
set -uo pipefail
program=$1
if [ -z "${PLORIN_IN_NAMESPACE:-}" ]; then
  export PLORIN_IN_NAMESPACE=1
  unshare -n true 2>/dev/null && exec unshare -n "$0" "$@"
  exec unshare -rn "$0" "$@" # without root, in a user namespace of its own
fi
ip link set lo up

work=$(mktemp -d)
chromium_pid=""
worker_pid=""
cleanup() {
  [ -n "$chromium_pid" ] && kill -KILL -- "-$chromium_pid" 2>/dev/null
  [ -n "$worker_pid" ] && kill -KILL "$worker_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; echo "--- request log:"; cat "$work/log"; exit 1; }

# Waits up to $2 seconds for the pattern $1 to appear $3 times (default 1) in file $4.
wait_for() {
  local pattern=$1 seconds=$2 times=${3:-1} file=${4:-$work/log}
  for _ in $(seq 1 $((seconds * 10))); do
    [ "$(grep -c -- "$pattern" "$file" 2>/dev/null)" -ge "$times" ] && return 0
    sleep 0.1
  done
  return 1
}

mkdir -p "$work/site" "$work/profile"
printf '<!DOCTYPE html>\n<html><head><title>v1</title></head><body><h1>v1</h1></body></html>\n' > "$work/site/start.html"
mkfifo "$work/commands"
"$program" --serve "$work/site" 0 < "$work/commands" > "$work/out" 2> "$work/log" &
worker_pid=$!
exec 3> "$work/commands"
wait_for "prototypes directory" 10 1 "$work/out" || fail "the worker did not start"
port=$(sed -n 's/^serving at: .*:\([0-9]*\)$/\1/p' "$work/out")
echo "live-reload on" >&3
wait_for "live reload: on" 10 1 "$work/out" || fail "live reload did not come on"

setsid chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
  "http://127.0.0.1:$port/start.html" >"$work/chromium.out" 2>&1 &
chromium_pid=$!
wait_for '"GET /.plorin/live-reload HTTP/1.1" 200' 60 || fail "the page did not listen for changes"
wait_for '"GET /start.html HTTP/1.1" 200' 1 || fail "the page was not loaded"

printf '<!DOCTYPE html>\n<html><head><title>v2</title></head><body><h1>v2</h1></body></html>\n' > "$work/site/start.html"
wait_for '"GET /start.html HTTP/1.1" 200' 20 2 || fail "the page did not reload after its file changed"
echo "PASSED: the open page reloaded after its file changed"
