"""A real SFTP server for the publishing tests and benchmark: OpenSSH's sshd and sftp-server on
127.0.0.1 (or ADDRESS), with a host key and a user key made for the test, and a user of its own
(USER, with PASSWORD) known only inside the test's mount namespace: /etc/passwd, /etc/shadow and
/etc/group are copies bound over the machine's. The user's home is WORK/sftp; sftp-server logs
every file it opens to WORK/sftp.log. Run as root, inside `unshare -m`.
    server = start_sftp(work, user, password)   # .port, .home, .host_key, .user_key, .stop(), .start()
    unshare -m --propagation private sftp_server.py WORK USER PASSWORD [ADDRESS]"""
import os
import shutil
import subprocess

from listening import free_port, listening


class sftp_server:
    def __init__(self, work, user, password, address, host_key_type):
        self.work, self.user, self.address = work, user, address
        self.home = os.path.join(work, "sftp")
        self.log = os.path.join(work, "sftp.log")
        self.sshd_log = os.path.join(work, "sshd.log")
        self.process = None
        os.chmod(work, 0o755)
        os.makedirs(self.home, exist_ok=True)
        uid = 40000 + os.getpid() % 20000
        for name, line in (("passwd", f"{user}:x:{uid}:{uid}::{self.home}:/bin/sh\n"), ("group", f"{user}:x:{uid}:\n"),
                           ("shadow", f"{user}:{self._hashed(password)}:19000:0:99999:7:::\n")):
            copy = os.path.join(work, "etc-" + name)
            shutil.copyfile("/etc/" + name, copy)
            with open(copy, "a") as f:
                f.write(line)
            os.chmod(copy, 0o640 if name == "shadow" else 0o644)
            subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)
        os.chown(self.home, uid, uid)
        self.uid = uid
        self.host_key = os.path.join(work, "host_key")
        self.user_key = os.path.join(work, "user_key")
        for key, kind in ((self.host_key, host_key_type), (self.user_key, host_key_type)):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", key], check=True)
        self.fingerprint = subprocess.run(["ssh-keygen", "-lf", self.host_key + ".pub"], check=True, capture_output=True,
                                          text=True).stdout.split()[1]
        shutil.copyfile(self.user_key + ".pub", os.path.join(work, "authorized_keys"))
        wrapper = os.path.join(work, "sftp-logged")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/lib/openssh/sftp-server -e -l INFO 2>>{self.log}\n")
        os.chmod(wrapper, 0o755)
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        self.port = free_port(address)
        self.config = os.path.join(work, "sshd_config")
        with open(self.config, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress {address}
HostKey {self.host_key}
PidFile {work}/sshd.pid
AuthorizedKeysFile {work}/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
AllowUsers {user}
Subsystem sftp {wrapper}
""")
        os.makedirs("/run/sshd", exist_ok=True)
        self.start()

    @staticmethod
    def _hashed(password):
        return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, check=True, capture_output=True,
                              text=True).stdout.strip()

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self.config], stdout=subprocess.DEVNULL,
                                        stderr=open(self.sshd_log, "a"))
        if not listening(self.address, self.port, 20):
            raise RuntimeError("sshd did not start: " + open(self.sshd_log).read()[-1000:])

    def stop(self):
        """The server and every session it serves, as when the machine goes away."""
        if self.process:
            self.process.kill()
            self.process.wait()
        subprocess.run(["pkill", "-KILL", "-u", str(self.uid)], check=False)
        subprocess.run(["pkill", "-KILL", "-f", f"sshd: {self.user}"], check=False)
        self.process = None

    def written(self):
        """The paths sftp-server opened for writing, in order."""
        found = []
        for line in open(self.log, errors="replace").read().splitlines():
            if line.startswith("open \"") and "WRITE" in line:
                quoted = line[len("open \""):line.rindex("\" flags")]
                found.append(quoted.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode(
                    "utf-8", "replace"))
        return found


def start_sftp(work, user, password, address="127.0.0.1", host_key_type="ed25519"):
    """`host_key_type` "rsa" for Windows' libssh2, whose WinCNG reads no ed25519 keys."""
    return sftp_server(work, user, password, address, host_key_type)


if __name__ == "__main__":
    # As a program (inside `unshare -m --propagation private`): "port: N" and "fingerprint: SHA256:…",
    # then it serves until it is ended.
    import signal
    import sys
    server = start_sftp(*sys.argv[1:5])
    os.makedirs(os.path.join(server.home, "share"))
    os.chown(os.path.join(server.home, "share"), server.uid, server.uid)
    print(f"port: {server.port}\nfingerprint: {server.fingerprint}\nhome: {server.home}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.process.wait()
    finally:
        server.stop()
