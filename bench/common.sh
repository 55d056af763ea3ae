# Shared by the benchmark scripts: tools, free ports, nginx's configuration, cleaning up.

# Installs what the benchmarks use (wrk, nginx-light, lighttpd, curl, python3) and builds the program.
bench_prepare() {
  local missing=()
  for p in wrk nginx-light lighttpd curl python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  [ -x build/Plorin_Server ] || ./build.sh test >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx with one worker process serving OUT/site on 127.0.0.1:PORT, access log off, sendfile on.
#   write_nginx_conf OUT PORT
write_nginx_conf() {
  cat > "$1/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
pid $1/nginx.pid;
error_log $1/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$2;
    root $1/site;
    autoindex on;
  }
}
CONF
}

# lighttpd (one process, its defaults) serving OUT/site on 127.0.0.1:PORT, with folder listings.
#   write_lighttpd_conf OUT PORT
write_lighttpd_conf() {
  cat > "$1/lighttpd.conf" <<CONF
server.document-root = "$1/site"
server.bind = "127.0.0.1"
server.port = $2
server.pid-file = "$1/lighttpd.pid"
server.errorlog = "$1/lighttpd-error.log"
server.modules = ( "mod_dirlisting", "mod_staticfile" )
dir-listing.activate = "enable"
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
CONF
}

# Puts a section into bench/RESULTS.md between <!-- NAME --> and <!-- /NAME -->, replacing the
# one there was, or at the end. TEXT holds the markers itself.
#   write_results_section NAME TEXT
write_results_section() {
  touch bench/RESULTS.md
  python3 - "$1" "$2" <<'PY'
import re, sys
name, report = sys.argv[1], sys.argv[2]
text = open("bench/RESULTS.md").read()
pattern = re.compile(rf"<!-- {name} -->.*?<!-- /{name} -->", re.S)
text = pattern.sub(lambda m: report, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + report + "\n"
open("bench/RESULTS.md", "w").write(text)
PY
}

# Every server started in the background ends with the script.
BENCH_PIDS=()
bench_cleanup() { for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap bench_cleanup EXIT
