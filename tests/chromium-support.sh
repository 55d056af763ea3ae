# Shared by the browser tests, sourced first thing: `. chromium-support.sh "$0" "$@"`.
# Re-runs the test in a network namespace of its own with only loopback, so that nothing Chromium
# may send leaves the machine; gives it a work folder ($work) that goes at the end with every
# browser and the worker ($worker_pid) it started; and waits on the request log ($work/log).
if [ -z "${PLORIN_IN_NAMESPACE:-}" ]; then
  export PLORIN_IN_NAMESPACE=1
  unshare -n true 2>/dev/null && exec unshare -n "$@"
  exec unshare -rn "$@" # without root, in a user namespace of its own
fi
ip link set lo up

work=$(mktemp -d)
browser_groups=()
worker_pid=""
cleanup() {
  for group in "${browser_groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null; done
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

# Opens URL $1 in a headless Chromium of its own (profile folder $2, its output in $3), in a
# process group of its own: headless Chromium opens one page.
open_in_chromium() {
  setsid chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$2" "$1" >"$3" 2>&1 &
  browser_groups+=($!)
}
