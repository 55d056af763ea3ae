#!/usr/bin/env bash
# Publishing to Apache httpd with mod_dav (tests/publish_webdav.py), in network and mount namespaces
# of the test's own: only loopback, and a small tmpfs for the full disk that goes with them.
#   publish-webdav.sh PROGRAM
set -uo pipefail
program=$(realpath "$1")
if [ -z "${PLORIN_IN_NAMESPACE:-}" ]; then
  export PLORIN_IN_NAMESPACE=1
  exec unshare -n -m "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/publish_webdav.py" "$program" "$work"
