#!/usr/bin/env bash
# A publishing test (tests/publish_webdav.py, tests/publish_sftp.py) in network and mount namespaces
# of its own: only loopback, and the mounts it makes (a small tmpfs for the full disk, the test
# user's account files) go with them. With PLORIN_MACHINES_LOOPBACK=1 the network is the machine's
# own loopback: Wine makes a program's sockets in its wineserver, which lives outside.
#   publish-in-namespace.sh TEST.py PROGRAM
set -uo pipefail
test_file=$(realpath "$1")
program=$(realpath "$2")
if [ -z "${PLORIN_IN_NAMESPACE:-}" ]; then
  export PLORIN_IN_NAMESPACE=1
  if [ "${PLORIN_MACHINES_LOOPBACK:-}" = 1 ]; then
    exec unshare -m --propagation private "$0" "$@"
  fi
  exec unshare -n -m --propagation private "$0" "$@"
fi
[ "${PLORIN_MACHINES_LOOPBACK:-}" = 1 ] || ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$test_file" "$program" "$work"
