"""Publishing to a real S3-compatible server: Ceph's RADOS Gateway over a one-OSD cluster in memory,
started by the test on loopback (tests/s3_server.py), signed with AWS Signature Version 4. A first
publish lands byte for byte (Chinese names and spaces too), each object with its content type, and
the index opens it; a second after one file changed sends that file alone and copies the rest on
the server (counted from the gateway's log); a wrong secret and a full quota say so and change
nothing; the gateway stopped midway leaves the previous version whole, and the next publish picks
up what arrived; the secret is in no output and no log.
    publish_s3.py PROGRAM WORK"""
import json
import os
import random
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from publish_fixture import check_names_stay_inside, cut_off_midway, files_below, make_export, write  # noqa: E402
from s3_server import start_s3  # noqa: E402

program, work = sys.argv[1], sys.argv[2]


def fail(why):
    print(f"FAILED: {why}")
    print("--- radosgw log:\n" + server.log()[-3000:])
    raise SystemExit(1)


server = start_s3(work)
outputs = []


def run_publish(folder, target, password=server.secret, wait=True, key=server.access_key):
    env = dict(os.environ, PLORIN_PUBLISH_PASSWORD=password)
    command = [program, "--publish", folder, target, "--user", key]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if not wait:
        return process
    out, err = process.communicate(timeout=300)
    outputs.append(out.decode(errors="replace") + err.decode(errors="replace"))
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def objects_below(prefix):
    """Every object below PREFIX ("share/原型/演示 原型/v1/"), read back from the server."""
    bucket, _, key_prefix = prefix.partition("/")
    listing = server.request("GET", f"{bucket}?list-type=2&prefix={urllib.parse.quote(key_prefix, safe='')}").decode()
    keys = [part.split("</Key>")[0] for part in listing.split("<Key>")[1:]]
    return {key[len(key_prefix):]: server.request("GET", f"{bucket}/{urllib.parse.quote(key)}") for key in keys}


try:
    export = os.path.join(work, "演示 原型")
    make_export(export)
    target = f"s3+http://127.0.0.1:{server.port}/share/原型"
    base = "share/原型/演示 原型/"

    # The first publish: every file, byte for byte, each with its type; the index opens it.
    code, out, err = run_publish(export, target)
    address = f"http://127.0.0.1:{server.port}/share/%E5%8E%9F%E5%9E%8B/%E6%BC%94%E7%A4%BA%20%E5%8E%9F%E5%9E%8B/index.html"
    if code != 0 or f"已发布 第 1 版：{address}" not in out:
        fail(f"the first publish: {code} {out} {err}")
    if objects_below(base + "v1/") != {k.replace(os.sep, "/"): v for k, v in files_below(export).items()}:
        fail("the published copy is not the folder's files byte for byte")
    index = server.request("GET", urllib.parse.quote(base + "index.html"), headers=True).decode()
    if "content-type: text/html" not in index.lower() or "v1/start.html" not in index or "原样副本" not in index:
        fail(f"the index is not a page that opens the newest version: {index}")
    stylesheet = server.request("GET", urllib.parse.quote(base + "v1/files/common.css"), headers=True).decode()
    if "content-type: text/css" not in stylesheet.lower():
        fail(f"a stylesheet was stored without its type: {stylesheet}")

    # One file changed and one removed: that file alone crosses the network, the rest are copied
    # on the server; the removed one is not in the new version.
    write(os.path.join(export, "images", "图 3.png"), random.randbytes(20 * 1024))
    os.remove(os.path.join(export, "images", "图 11.png"))
    before = len(server.operations())
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 2 版：" not in out or "发送 1 个文件" not in out:
        fail(f"the second publish: {code} {out} {err}")
    done = server.operations()[before:]
    # The changed file, then the list of versions and the index.
    if done.count("put_obj") != 3 or done.count("copy_obj") != len(files_below(export)) - 1:
        fail(f"the second publish sent more than the changed file: {done.count('put_obj')} sent, {done.count('copy_obj')} copied")
    if objects_below(base + "v2/") != {k.replace(os.sep, "/"): v for k, v in files_below(export).items()}:
        fail("the second version is not the folder's files")
    if "v2/start.html" not in server.request("GET", urllib.parse.quote(base + "index.html")).decode():
        fail("the index does not open the second version")

    # A wrong secret and a full quota: said, and nothing changes.
    manifest_before = server.request("GET", urllib.parse.quote(base + "published.json"))

    full_target = f"s3+http://127.0.0.1:{server.port}/small"
    code, out, err = run_publish(export, target, password="wrong")
    if code == 0 or "用户名或密码不对" not in err or "SignatureDoesNotMatch" not in err:
        fail(f"a wrong secret was not said so: {code} {out} {err}")
    full = os.path.join(work, "满 盘")
    for n in range(3):
        write(os.path.join(full, f"{n}.bin"), random.randbytes(600 * 1024))
    code, out, err = run_publish(full, full_target, password=server.small_secret, key=server.small_access_key)
    if code == 0 or "磁盘已满" not in err or "QuotaExceeded" not in err:
        fail(f"a full quota was not said so: {code} {out} {err}")
    if server.request("GET", urllib.parse.quote(base + "published.json")) != manifest_before:
        fail("a refused publish changed what is published")
    check_names_stay_inside(run_publish, target, work, lambda path: objects_below("share/原型/").get(path), fail)

    # The gateway stopped midway: the previous version stays whole and the index on it; once it is
    # back, the next publish keeps what arrived whole and sends the rest.
    cut_off_midway(run_publish, export, target, lambda: sum(1 for line in server.requests() if "/v3/big/" in line),
                   server.stop_gateway, outputs, fail)
    server.start_gateway()
    if json.loads(server.request("GET", urllib.parse.quote(base + "published.json")))["versions"][-1]["n"] != 2:
        fail("a publish cut off midway changed what is served")
    if objects_below(base + "v2/") != {k.replace(os.sep, "/"): v for k, v in files_below(export).items() if not k.startswith("big")}:
        fail("the previous version was damaged")
    code, out, err = run_publish(export, target)
    if code != 0 or "已发布 第 3 版：" not in out or "已在服务器上 0 个" in out:
        fail(f"the next publish did not pick up the one cut off: {code} {out} {err}")
    if objects_below(base + "v3/") != {k.replace(os.sep, "/"): v for k, v in files_below(export).items()}:
        fail("the completed version is not the folder's files")

    # The secret: in no output, no log.
    for text in outputs + [server.log()]:
        if server.secret in text:
            fail("the secret was written out")
    print("PASSED: a first publish byte for byte with Chinese names and spaces and each object's type, a second sending "
          "only the changed file and copying the rest on the server, a wrong secret and a full quota said and changing "
          "nothing, the gateway stopped midway leaving the previous version whole and the next publish picking up, and "
          "the secret in no output or log")
finally:
    server.stop()
