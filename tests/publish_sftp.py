"""Publishing to a real SFTP server: OpenSSH's sshd and sftp-server, started by the test on loopback
in network and mount namespaces of its own, with a host key and a user key made for the test. The
server is trusted only with the host key confirmed: without it, or with another, nothing is written
and no password is offered. A first publish lands byte for byte (Chinese names and spaces too) and
the index opens it at the web address given; a second has the changed file and not the removed
one; a folder not there, a wrong password and a full disk say so and change nothing; the server
stopped midway leaves the previous version whole, and the next publish picks up what was sent; a
key file logs in; the password is in no output and no log.
    publish_sftp.py PROGRAM WORK"""
import json
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from publish_fixture import check_names_stay_inside, check_refusals, cut_off_midway, differences, files_below, make_export, write  # noqa: E402
from sftp_server import start_sftp  # noqa: E402

program, work = sys.argv[1], sys.argv[2]
PASSWORD = "pa ss 密码-7e1d"
USER = "plorin-publish"
WEB = "https://proto.example.com/原型"


def fail(why):
    print(f"FAILED: {why}")
    for path in (server.sshd_log, server.log):
        if os.path.exists(path):
            print(f"--- {os.path.basename(path)}:\n" + open(path, errors="replace").read()[-2000:])
    raise SystemExit(1)


server = start_sftp(work, USER, PASSWORD)
small = os.path.join(server.home, "small")
os.makedirs(small)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True)
os.chown(small, server.uid, server.uid)
outputs = []


def run_publish(folder, target, password=PASSWORD, host_key=None, extra=(), wait=True):
    env = dict(os.environ, PLORIN_PUBLISH_PASSWORD=password)
    command = [program, "--publish", folder, target, "--web-address", WEB, *extra]
    if host_key is not False:
        command += ["--host-key", host_key or server.fingerprint]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if not wait:
        return process
    out, err = process.communicate(timeout=300)
    outputs.append(out.decode(errors="replace") + err.decode(errors="replace"))
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def failed_passwords():
    return open(server.sshd_log, errors="replace").read().count("Failed password")


try:
    export = os.path.join(work, "演示 原型")
    make_export(export)
    target = f"sftp://{USER}@127.0.0.1:{server.port}{server.home}/share"
    os.makedirs(os.path.join(server.home, "share"))
    os.chown(os.path.join(server.home, "share"), server.uid, server.uid)
    base = os.path.join(server.home, "share", "演示 原型")

    # A server met for the first time, and one whose key is not the one confirmed: the key it
    # showed is printed, nothing is written and no password offered.
    for host_key, said in ((False, "第一次连接"), ("SHA256:" + "A" * 43, "主机密钥不是确认过的那个")):
        code, out, err = run_publish(export, target, host_key=host_key)
        if code == 0 or said not in err or f"--host-key {server.fingerprint}" not in err:
            fail(f"an unconfirmed host key was not refused with its fingerprint: {code} {out} {err}")
    if server.written() or os.path.exists(base) or failed_passwords() or "Accepted" in open(server.sshd_log).read():
        fail("something was written, or a password offered, before the host key was confirmed")

    # The first publish: every file, byte for byte; the index opens it, at the web address.
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 1 版：https://proto.example.com/原型/%E6%BC%94%E7%A4%BA%20%E5%8E%9F%E5%9E%8B/" not in out:
        fail(f"the first publish: {code} {out} {err}")
    if files_below(os.path.join(base, "v1")) != files_below(export):
        fail("the published copy is not the folder's files byte for byte")
    index = open(os.path.join(base, "index.html")).read()
    if "v1/start.html" not in index or "原样副本" not in index:
        fail(f"the index does not open the newest version: {index}")
    if any(name.endswith(".part") for name in os.listdir(base)):
        fail("a part file was left beside the index")

    # One file changed and one removed: the new version has the one and not the other, and the
    # version before is as it was.
    v1 = files_below(os.path.join(base, "v1"))
    write(os.path.join(export, "images", "图 3.png"), random.randbytes(20 * 1024))
    os.remove(os.path.join(export, "images", "图 11.png"))
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 2 版：" not in out:
        fail(f"the second publish: {code} {out} {err}")
    if files_below(os.path.join(base, "v2")) != files_below(export) or files_below(os.path.join(base, "v1")) != v1:
        fail("the second version is not the folder's files, or the first changed")
    if "v2/start.html" not in open(os.path.join(base, "index.html")).read():
        fail("the index does not open the second version")
    # What did not change crossed nothing: a link to where its bytes are, relative, so that the
    # web server's view of the folders may begin anywhere.
    if "发送 1 个文件" not in out:
        fail(f"more than the changed file was sent: {out}")
    linked = os.path.join(base, "v2", "页面", "首页 一.html")
    if not os.path.islink(linked) or os.readlink(linked) != "../../v1/页面/首页 一.html":
        fail(f"an unchanged file is not a relative link into the version before: {linked}")
    if os.path.islink(os.path.join(base, "v2", "images", "图 3.png")):
        fail("the changed file is a link")

    # A folder that is not on the server: said so.
    code, out, err = run_publish(export, f"sftp://{USER}@127.0.0.1:{server.port}{server.home}/无此 文件夹/share")
    if code == 0 or "服务器上没有这个文件夹（" not in err:
        fail(f"a folder that is not there was not said so: {code} {out} {err}")

    # A wrong password and a full disk: said, and nothing changes.
    check_refusals(run_publish, export, target, base, f"sftp://{USER}@127.0.0.1:{server.port}{small}", work, fail, "Authentication failure")
    check_names_stay_inside(run_publish, target, work, lambda path: open(os.path.join(server.home, "share", path), "rb").read()
                            if os.path.isfile(os.path.join(server.home, "share", path)) else None, fail)

    # The server stopped midway: the previous version stays whole and the index on it; once the
    # server is back, the next publish keeps what arrived whole and sends the rest.
    cut_off_midway(run_publish, export, target, lambda: sum(1 for p in server.written() if "/v3/big/" in p), server.stop, outputs,
                   fail)
    if "v2/start.html" not in open(os.path.join(base, "index.html")).read() or json.loads(
            open(os.path.join(base, "published.json")).read())["versions"][-1]["n"] != 2:
        fail("a publish cut off midway changed what is served")
    if files_below(os.path.join(base, "v2")) != {k: v for k, v in files_below(export).items() if not k.startswith("big")}:
        fail("the previous version was damaged")
    server.start()
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 3 版：" not in out or "已在服务器上 0 个" in out:
        fail(f"the next publish did not pick up the one cut off: {code} {out} {err}")
    if differences(os.path.join(base, "v3"), export):
        fail(f"the completed version is not the folder's files: {differences(os.path.join(base, 'v3'), export)}")

    # A key file instead of a password.
    code, out, err = run_publish(export, target, password="", extra=("--key", server.user_key))
    if code != 0 or "已发布 第 4 版：" not in out:
        fail(f"a key file did not log in: {code} {out} {err}")

    # The switch cut off where SFTP leaves it (its rename replaces no file): the list set aside and
    # the new one beside its place. Then the list lost altogether, only the version folders left.
    # Neither is a reason to start over: the history stays, and the next version follows.
    manifest = os.path.join(base, "published.json")
    listed = open(manifest, "rb").read()
    os.rename(manifest, os.path.join(base, ".published.json.part"))
    shutil.copy(os.path.join(base, ".published.json.part"), os.path.join(base, ".published.json.prev"))
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 5 版：" not in out:
        fail(f"a list of versions left beside its place was not found: {code} {out} {err}")
    if [v["n"] for v in json.loads(open(manifest).read())["versions"]] != [1, 2, 3, 4, 5] or os.path.exists(
            os.path.join(base, ".published.json.part")) or os.path.exists(os.path.join(base, ".published.json.prev")):
        fail(f"the history was lost, or the switch left files behind: {open(manifest).read()} {os.listdir(base)}")
    os.remove(manifest)
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 6 版：" not in out:
        fail(f"a lost list of versions started over: {code} {out} {err}")
    if [v["n"] for v in json.loads(open(manifest).read())["versions"]] != [1, 2, 3, 4, 5, 6]:
        fail(f"the history was not found again from the version folders: {open(manifest).read()}")
    if files_below(os.path.join(base, "v2")) == files_below(os.path.join(base, "v6")) or not listed:
        fail("an earlier version was written over")

    # A link left in the next version's folder by a publish cut off earlier, where the file has
    # changed since: the new bytes replace the link, never go through it into an earlier version.
    v1_picture = open(os.path.join(base, "v1", "images", "图 5.png"), "rb").read()
    os.makedirs(os.path.join(base, "v7", "images"))
    os.symlink("../../v1/images/图 5.png", os.path.join(base, "v7", "images", "图 5.png"))
    for left in ("v7", "v7/images", "v7/images/图 5.png"):
        os.lchown(os.path.join(base, left), server.uid, server.uid)
    write(os.path.join(export, "images", "图 5.png"), random.randbytes(20 * 1024))
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 7 版：" not in out:
        fail(f"a publish over a left link: {code} {out} {err}")
    if open(os.path.join(base, "v1", "images", "图 5.png"), "rb").read() != v1_picture:
        fail("a new file was written through a left link into the first version")
    if os.path.islink(os.path.join(base, "v7", "images", "图 5.png")) or differences(os.path.join(base, "v7"), export):
        fail(f"the version is not the folder's files: {differences(os.path.join(base, 'v7'), export)}")

    # The password: in no output, no log.
    for text in outputs + [open(path, errors="replace").read() for path in (server.sshd_log, server.log)]:
        if PASSWORD in text:
            fail("the password was written out")
    print("PASSED: an unconfirmed host key refused before any password, a first publish byte for byte with Chinese names "
          "and spaces at its web address, a second with the change, a wrong password and a full disk said and changing "
          "nothing, the server stopped midway leaving the previous version whole and the next publish picking up, a key "
          "file, and the password in no output or log")
finally:
    server.stop()
    subprocess.run(["umount", "-l", small], check=False)
