"""Publishing to a real WebDAV server: Apache httpd with mod_dav and basic authentication, started by
the test on loopback in a network namespace of its own. A first publish is served by the server
byte for byte (Chinese names and spaces too); a second after one file changed sends that file
alone and copies the rest on the server (counted from the server's log); a publish cut off midway
leaves the previous version whole and served, and the next one completes it; a wrong password, a
full disk, a certificate that does not verify (OpenSSL's s_server) and a server that never answers
say so and change nothing; the password is in no output and no log.
    publish_webdav.py PROGRAM WORK"""
import base64
import codecs
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from listening import free_port, listening  # noqa: E402
from publish_fixture import check_names_stay_inside, check_refusals, differences, files_below, make_export, write  # noqa: E402
from webdav_server import start_webdav  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
PASSWORD = "pa ss 密码-9f2c"
USER = "designer"


def fail(why):
    print(f"FAILED: {why}")
    for name in ("apache-error.log",):
        path = os.path.join(work, name)
        if os.path.exists(path):
            print(f"--- {name}:\n" + open(path, errors="replace").read()[-2000:])
    raise SystemExit(1)


process_and_port = start_webdav(work, USER, PASSWORD)
apache, port, dav = process_and_port
small = os.path.join(dav, "small")
os.makedirs(small)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True)
subprocess.run(["chown", "www-data:www-data", small], check=True)
outputs = []


def connections_to(port):
    """How many connections to the server's port are still open on either side: Apache may still
    read a request from one its client has given up on (close-wait on Apache's side)."""
    listed = subprocess.run(["ss", "-Htn", "state", "established", "state", "close-wait",
                             f"( sport = :{port} or dport = :{port} )"], capture_output=True, text=True)
    return len(listed.stdout.splitlines())


def run_publish(folder, target, password=PASSWORD, wait=True):
    env = dict(os.environ, PLORIN_PUBLISH_PASSWORD=password)
    process = subprocess.Popen([program, "--publish", folder, target, "--user", USER], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    if not wait:
        return process
    out, err = process.communicate(timeout=300)
    outputs.append(out.decode(errors="replace") + err.decode(errors="replace"))
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def access_log():
    path = os.path.join(work, "apache-access.log")
    # Apache writes the bytes of a path that are not ASCII as \xHH.
    return [codecs.escape_decode(line.encode())[0].decode(errors="replace")
            for line in open(path, errors="replace").read().splitlines()] if os.path.exists(path) else []


def stored(path):
    return open(path, "rb").read() if os.path.isfile(path) else None


def served(path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}" + urllib.parse.quote(path))
    request.add_header("Authorization", "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode())
    with urllib.request.urlopen(request) as reply:
        return reply.read()


try:
    export = os.path.join(work, "演示 原型")
    make_export(export)
    target = f"http://127.0.0.1:{port}/share"
    base = os.path.join(dav, "share", "演示 原型")

    # The first publish: every file, byte for byte, served by the server.
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 1 版：" not in out:
        fail(f"the first publish: {code} {out} {err}")
    if files_below(os.path.join(base, "v1")) != files_below(export):
        fail("the published copy is not the folder's files byte for byte")
    if served("/share/演示 原型/v1/页面/首页 一.html") != open(os.path.join(export, "页面", "首页 一.html"), "rb").read():
        fail("the server does not serve the published page as it is")
    index = served("/share/演示 原型/index.html").decode()
    if "v1/start.html" not in index or "原样副本" not in index:
        fail(f"the index does not open the newest version: {index}")

    # One file changed and one removed: that file alone crosses the network; the rest are copied
    # on the server, and the removed one is not in the new version.
    write(os.path.join(export, "images", "图 3.png"), random.randbytes(20 * 1024))
    os.remove(os.path.join(export, "images", "图 11.png"))
    before = len(access_log())
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 2 版：" not in out:
        fail(f"the second publish: {code} {out} {err}")
    lines = access_log()[before:]
    puts = [line for line in lines if line.startswith("PUT ") and "/v2/" in line]
    copies = [line for line in lines if line.startswith("COPY ")]
    if len(puts) != 1 or "图 3.png" not in puts[0] or len(copies) != 1:
        fail(f"the second publish sent more than the changed file, or copied file by file: {puts} and {copies}")
    if files_below(os.path.join(base, "v2")) != files_below(export):
        fail("the second version is not the folder's files")
    if "v2/start.html" not in served("/share/演示 原型/index.html").decode():
        fail("the index does not open the second version")

    # A wrong password and a full disk: said, and nothing changes.
    check_refusals(run_publish, export, target, base, f"http://127.0.0.1:{port}/small", work, fail, "401")
    check_names_stay_inside(run_publish, target, work, lambda path: stored(os.path.join(dav, "share", path)), fail)

    # Cut off midway: the previous version stays whole and served; the next publish completes.
    for n in range(80):
        write(os.path.join(export, "big", f"大 文件 {n}.bin"), random.randbytes(512 * 1024))
    before = len(access_log())
    process = run_publish(export, target, wait=False)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and sum(1 for line in access_log()[before:] if line.startswith("PUT ") and "/v3/" in line) < 3:
        time.sleep(0.005)
    process.send_signal(signal.SIGKILL)
    process.wait()
    v3_puts = [line for line in access_log()[before:] if line.startswith("PUT ") and "/v3/big/" in line and line.endswith(" 201")]
    if len(v3_puts) >= 80:
        fail("the publish ended before it could be cut off")
    # A file that arrived whole before the cut changes, keeping its size: the next publish must
    # not take the old bytes there for it.
    arrived = v3_puts[0].split(" ", 1)[1].rsplit(" ", 1)[0]
    write(os.path.join(export, "big", arrived.rsplit("/", 1)[1]), random.randbytes(512 * 1024))
    if "v2/start.html" not in served("/share/演示 原型/index.html").decode() or json.loads(
            open(os.path.join(base, "published.json")).read())["versions"][-1]["n"] != 2:
        fail("a publish cut off midway changed what is served")
    if served("/share/演示 原型/v2/images/图 3.png") != open(os.path.join(export, "images", "图 3.png"), "rb").read():
        fail("the previous version was damaged")
    # An upload the server has not yet given up on, as from a PC that went to sleep mid-file: the
    # next publish completes beside it, and the upload failing afterwards takes nothing with it.
    stale = socket.create_connection(("127.0.0.1", port))
    stale.sendall(f"PUT {urllib.parse.quote('/share/演示 原型/v3/big/大 文件 1.bin')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Content-Length: 1000000\r\nAuthorization: Basic {base64.b64encode(f'{USER}:{PASSWORD}'.encode()).decode()}"
                  "\r\n\r\n".encode() + b"x" * 1000)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not any(name.startswith(".davfs") for name in os.listdir(os.path.join(base, "v3", "big"))):
        time.sleep(0.01)
    code, out, err = run_publish(export, target)
    stale.close()
    if code != 0 or "已发布 第 3 版：" not in out or "已在服务器上 0 个" in out:
        fail(f"the next publish did not complete the one cut off: {code} {out} {err}")
    # Apache keeps an unfinished upload in a temporary file of its own, hidden from its listings,
    # until the upload ends; under Wine a killed program's connections linger a few seconds, and
    # Apache may read a request of theirs only then: their end is waited for too.
    def apache_busy():
        return connections_to(port) or any(
            name.startswith(".davfs") for _, _, names in os.walk(os.path.join(base, "v3")) for name in names)
    deadline, idle = time.monotonic() + 30, 0
    while time.monotonic() < deadline and idle < 5:
        idle = 0 if apache_busy() else idle + 1
        time.sleep(0.1)
    # Under Wine a killed program's sockets may outlive it in Wine's server for longer than that
    # wait, an upload of theirs still open in Apache: its temporary file is Apache's own, hidden
    # from every listing and no file of the version, so it is left out of the comparison.
    wrong = [name for name in differences(os.path.join(base, "v3"), export) if not os.path.basename(name).startswith(".davfs.tmp")]
    if wrong:
        fail(f"the completed version is not the folder's files: {wrong}")

    # A certificate that does not verify: said, and nothing sent to that server. A server that never
    # answers (an address whose packets go nowhere, in the test's own network namespace): a timeout,
    # said as one. Not under Wine, on the machine's own network, whose Schannel besides stalls in
    # the handshake with OpenSSL's s_server until the 30 s limit.
    if os.environ.get("PLORIN_MACHINES_LOOPBACK") != "1":
        key, certificate = os.path.join(work, "tls.key"), os.path.join(work, "tls.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                        "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate], check=True, capture_output=True)
        tls_port = free_port()
        tls = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", f"127.0.0.1:{tls_port}", "-key", key, "-cert",
                                certificate], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listening("127.0.0.1", tls_port, 20)
            code, out, err = run_publish(export, f"https://127.0.0.1:{tls_port}/share")
            if code == 0 or "服务器的证书无法验证（" not in err:
                fail(f"a certificate that does not verify was not said so: {code} {out} {err}")
        finally:
            tls.kill()
            tls.wait()
        for command in (["link", "add", "plorin-void", "type", "veth", "peer", "name", "plorin-void-end"],
                        ["addr", "add", "10.213.0.1/24", "dev", "plorin-void"], ["link", "set", "plorin-void", "up"],
                        ["link", "set", "plorin-void-end", "up"],
                        ["neigh", "add", "10.213.0.9", "lladdr", "02:00:00:00:00:09", "dev", "plorin-void"]):
            subprocess.run(["ip", *command], check=True)
        code, out, err = run_publish(export, "http://10.213.0.9/share")
        if code == 0 or "连接服务器超时（" not in err:
            fail(f"a server that never answers was not said to time out: {code} {out} {err}")

    # A server that answers without end: the publish ends, and says why.
    endless_port = free_port()
    endless = socket.socket()
    endless.bind(("127.0.0.1", endless_port))
    endless.listen(8)

    def answer_forever():
        while True:
            try:
                client, _ = endless.accept()
            except OSError:
                return
            client.recv(65536)
            try:
                client.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n\r\n")
                for _ in range(100000):
                    client.sendall(b"<x>" * 20000)
            except OSError:
                pass
            client.close()
    threading.Thread(target=answer_forever, daemon=True).start()
    started = time.monotonic()
    code, out, err = run_publish(export, f"http://127.0.0.1:{endless_port}/share")
    endless.close()
    if code == 0 or "服务器的回答太长" not in err or time.monotonic() - started > 60:
        fail(f"a server that answers without end held the publish: {code} {err} after {time.monotonic() - started:.0f} s")
    if "明文" not in err:
        fail(f"publishing over http did not say that the password goes in clear: {err}")

    # The password: in no output, no log.
    for text in outputs + [open(os.path.join(work, name), errors="replace").read() for name in ("apache-access.log", "apache-error.log")]:
        if PASSWORD in text:
            fail("the password was written out")
    print("PASSED: a first publish served byte for byte with Chinese names and spaces, a second sending only the changed "
          "file, a wrong password and a full disk said and changing nothing, a publish cut off leaving the previous "
          "version whole and the next completing it, a certificate that does not verify and a timeout said, and the "
          "password in no output or log")
finally:
    apache.terminate()
    try:
        apache.wait(timeout=10)
    except subprocess.TimeoutExpired:
        apache.kill()
    subprocess.run(["umount", "-l", small], check=False)
