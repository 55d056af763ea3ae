"""A real S3-compatible server for the publishing tests: Ceph's RADOS Gateway (Debian's radosgw)
over a cluster of one monitor and one in-memory OSD (memstore), all on 127.0.0.1 below WORK, made
and started by the test, with a user and keys of its own and a second user whose quota is 1 MB.
The gateway listens on ADDRESS (127.0.0.1 unless given). Run as root.
    s3_server.py WORK [ADDRESS]
    server = start_s3(work)   # .port, .access_key, .secret, .small_access_key, .small_secret, .request(…),
                              # .requests(), .operations(), .stop_gateway(), .start_gateway(), .stop()"""
import os
import shutil
import subprocess
import urllib.parse
import uuid

from listening import free_port, listening

ACCESS_KEY, SECRET = "PLORINTESTKEY", "plorin test secret/9f"
SMALL_ACCESS_KEY, SMALL_SECRET = "PLORINSMALLKEY", "plorin small secret"


class s3_server:
    def __init__(self, work, address):
        self.work = os.path.join(work, "ceph")
        for folder in ("run", "log", "mon", "osd", "rgw"):
            os.makedirs(os.path.join(self.work, folder), exist_ok=True)
        self.address = address
        self.port = free_port()
        self.access_key, self.secret = ACCESS_KEY, SECRET
        self.small_access_key, self.small_secret = SMALL_ACCESS_KEY, SMALL_SECRET
        self.conf = os.path.join(self.work, "ceph.conf")
        self.daemons = []
        self.gateway = None
        fsid, mon_port, w = str(uuid.uuid4()), free_port(), self.work
        with open(self.conf, "w") as f:
            f.write(f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
ms client mode = crc
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
osd crush chooseleaf type = 0
run dir = {w}/run
log file = {w}/log/$name.log
admin socket = {w}/run/$name.asok
mon data = {w}/mon/$cluster-$id
osd data = {w}/osd/$cluster-$id
osd objectstore = memstore
memstore device bytes = 536870912
[client.rgw]
rgw frontends = beast endpoint={address}:{self.port}
rgw data = {w}/rgw
debug rgw = 2
""")
        keyring, monmap = os.path.join(w, "keyring"), os.path.join(w, "monmap")
        self._run(["ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"])
        self._run(["monmaptool", "--create", "--clobber", "--fsid", fsid, "--addv", "a", f"v2:127.0.0.1:{mon_port}", monmap])
        self._run(["ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", keyring])
        self._start(["ceph-mon", "-f", "-c", self.conf, "-i", "a"])
        osd_uuid = str(uuid.uuid4())
        osd = self._run(["ceph", "-c", self.conf, "--connect-timeout", "20", "osd", "new", osd_uuid]).strip()
        os.makedirs(os.path.join(w, "osd", f"ceph-{osd}"), exist_ok=True)
        self._run(["ceph-osd", "-c", self.conf, "-i", osd, "--mkfs", "--osd-uuid", osd_uuid])
        self._start(["ceph-osd", "-f", "-c", self.conf, "-i", osd])
        self.start_gateway()
        self._admin(["user", "create", "--uid", "designer", "--display-name", "designer", "--access-key", ACCESS_KEY,
                     "--secret-key", SECRET])
        self._admin(["user", "create", "--uid", "small", "--display-name", "small", "--access-key", SMALL_ACCESS_KEY,
                     "--secret-key", SMALL_SECRET])
        self._admin(["quota", "set", "--quota-scope=user", "--uid", "small", "--max-size", "1048576"])
        self._admin(["quota", "enable", "--quota-scope=user", "--uid", "small"])
        for key, secret, bucket in ((ACCESS_KEY, SECRET, "share"), (SMALL_ACCESS_KEY, SMALL_SECRET, "small")):
            self.request("PUT", bucket, key, secret)

    def start_gateway(self):
        self.gateway = subprocess.Popen(["radosgw", "-f", "-c", self.conf, "-n", "client.rgw"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not listening(self.address, self.port, 90):
            raise RuntimeError("radosgw did not start: " + self.log()[-2000:])

    def stop_gateway(self):
        """The S3 server itself, as when the storage goes away; the cluster keeps what it had."""
        if self.gateway:
            self.gateway.kill()
            self.gateway.wait()
            self.gateway = None

    def requests(self):
        """The gateway's request lines, "PUT /bucket/key…", in order."""
        found = []
        for line in self.log().splitlines():
            at = line.find('"', line.find("beast:"))
            if "beast:" in line and at >= 0:
                found.append(urllib.parse.unquote(line[at + 1:line.find('"', at + 1)]))
        return found

    def operations(self):
        """The gateway's operations as it names them ("put_obj", "copy_obj", "list_bucket"), in order."""
        return [line.split(" s3:")[1].split()[0] for line in self.log().splitlines()
                if " s3:" in line and line.endswith(" executing") and "pre-executing" not in line]

    def _run(self, command):
        return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120).stdout

    def _admin(self, arguments):
        return self._run(["radosgw-admin", "-c", self.conf, *arguments])

    def _start(self, command):
        self.daemons.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def request(self, method, path, key=ACCESS_KEY, secret=SECRET, headers=False):
        """A signed request for PATH ("bucket/key", encoded) with the command-line curl: the body
        (with the response's header fields first when HEADERS)."""
        return subprocess.run(["curl", "-sS", "--fail-with-body", *(["-i"] if headers else []), "-X", method, "--aws-sigv4",
                               "aws:amz:us-east-1:s3", "--user", f"{key}:{secret}", "-H",
                               "x-amz-content-sha256: UNSIGNED-PAYLOAD", f"http://{self.address}:{self.port}/{path}"],
                              check=True, capture_output=True, timeout=60).stdout

    def log(self):
        path = os.path.join(self.work, "log", "client.rgw.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        self.stop_gateway()
        for daemon in reversed(self.daemons):
            daemon.kill()
            daemon.wait()
        self.daemons = []


def start_s3(work, address="127.0.0.1"):
    if not shutil.which("radosgw"):
        raise RuntimeError("radosgw is missing (build.sh installs it)")
    return s3_server(work, address)


if __name__ == "__main__":
    # As a program: "port: N", then it serves at ADDRESS until it is ended.
    import signal
    import sys
    server = start_s3(*sys.argv[1:3])
    print(f"port: {server.port}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.gateway.wait()
    finally:
        server.stop()
