#!/usr/bin/env bash
# The Windows worker's LAN address on networks without a route to the internet, under Wine in
# network namespaces of this test's own (veth pairs with no peer beyond them: nothing leaves).
# Wine's sockets and adapter list live in its wineserver and services, so each case starts a
# wineserver of a second prefix inside its namespace.
#   wine-lan-address.sh PLORIN_SERVER_EXE
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/plorin/wine}-netns"
export WINEDEBUG=-all
site=$(mktemp -d)
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; rm -rf "$site"' EXIT

if ! unshare -n true 2>/dev/null; then
  echo "FAILED: cannot make a network namespace here (needs root)"; exit 1
fi
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  WINEPREFIX="$prefix" wineboot -i >/dev/null 2>&1 || true
fi
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true

# A link is up for Windows (and Wine) once its carrier is: for a veth pair, a moment after both
# ends are up, and the kernel may tell of it a second later.
links_up='for _ in $(seq 1 60); do ip -o link show | grep -v " lo:" | grep -vq "state UP" || break; sleep 0.05; done'

# One case: the namespace's links as ip commands, then the address the worker must announce.
address_in_namespace() {
  local setup=$1
  WINEPREFIX="$prefix" unshare -n bash -c "
    ip link set lo up
    $setup
    $links_up
    '$here/wine-run.sh' '$exe' --serve '$site' 0 >'$site/out.txt' 2>&1 &
    worker=\$!
    for _ in \$(seq 1 300); do grep -q 'serving at: ' '$site/out.txt' && break; sleep 0.1; done
    kill -9 \$worker 2>/dev/null
    wait \$worker 2>/dev/null
    wineserver -k 2>/dev/null
    # Gone before the next case: a wineserver still ending would be found by the next case's
    # Wine and hand it this namespace's adapters.
    wineserver -w 2>/dev/null
    true"
  sed -n 's/^serving at: \(.*\):[0-9]*\r\?$/\1/p' "$site/out.txt"
}

veth() { echo "ip link add $1 type veth peer name $1p; ip addr add $2 dev $1; ip link set $1 up; ip link set $1p up;"; }

failed=0
check() {
  local name=$1 setup=$2 expected=$3 got
  got=$(address_in_namespace "$setup")
  if [ "$got" = "$expected" ]; then
    echo "passed: $name: $got"
  else
    echo "FAILED: $name: expected $expected, got '$got'"; cat "$site/out.txt"; failed=1
  fi
}
check NoNetworkAtAll "" localhost
check PrivateAddressWithoutDefaultRoute "$(veth lan0 10.1.2.3/24)" 10.1.2.3
check PrivateBeforeLinkLocal "$(veth auto0 169.254.5.5/16) $(veth lan0 192.168.77.7/24)" 192.168.77.7
check RealBeforeVirtual "$(veth docker0 172.17.0.1/16) $(veth vboxnet0 192.168.56.1/24) $(veth lan0 10.9.9.9/24)" 10.9.9.9
exit $failed
