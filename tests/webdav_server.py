"""A real WebDAV server for the publishing tests and benchmark: Apache httpd with mod_dav and basic
authentication on 127.0.0.1 (or ADDRESS), its root WORK/dav (served as www-data), its request log WORK/apache-access.log
("METHOD PATH STATUS"). Run as root. As a program it says "port: N" and serves until it is ended.
    process, port, root = start_webdav(work, user, password)
    webdav_server.py WORK USER PASSWORD [ADDRESS]"""
import os
import subprocess
import sys

from listening import free_port, listening

MODULES = "/usr/lib/apache2/modules"


def start_webdav(work, user, password, address="127.0.0.1"):
    os.chmod(work, 0o755)
    root = os.path.join(work, "dav")
    os.makedirs(os.path.join(root, "share"), exist_ok=True)
    os.makedirs(os.path.join(work, "davlock"), exist_ok=True)
    subprocess.run(["chown", "-R", "www-data:www-data", root, os.path.join(work, "davlock")], check=True)
    subprocess.run(["htpasswd", "-cbB", os.path.join(work, "htpasswd"), user, password], check=True, capture_output=True)
    port = free_port(address)
    config = os.path.join(work, "apache.conf")
    with open(config, "w") as f:
        f.write(f"""
ServerName {address}
Listen {address}:{port}
PidFile {work}/apache.pid
ErrorLog {work}/apache-error.log
LogFormat "%m %U %>s" plain
CustomLog {work}/apache-access.log plain
User www-data
Group www-data
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule authz_user_module {MODULES}/mod_authz_user.so
LoadModule authn_core_module {MODULES}/mod_authn_core.so
LoadModule authn_file_module {MODULES}/mod_authn_file.so
LoadModule auth_basic_module {MODULES}/mod_auth_basic.so
LoadModule dav_module {MODULES}/mod_dav.so
LoadModule dav_fs_module {MODULES}/mod_dav_fs.so
DavLockDB {work}/davlock/lockdb
DocumentRoot {root}
<Directory {root}>
  Dav On
  AuthType Basic
  AuthName "publish"
  AuthUserFile {work}/htpasswd
  Require valid-user
</Directory>
""")
    process = subprocess.Popen(["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if listening(address, port, 20):
        return process, port, root
    process.kill()
    raise RuntimeError("Apache did not start: " + open(os.path.join(work, "apache-error.log")).read()[-1000:])


if __name__ == "__main__":
    server, port, _ = start_webdav(*sys.argv[1:5])
    print(f"port: {port}", flush=True)
    try:
        server.wait()
    finally:
        server.terminate()
