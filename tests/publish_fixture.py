"""What the publishing tests share: a small export with Chinese names and spaces (a player's
start.html, a page, a stylesheet, pictures), writing a file, reading a folder's files, and the
refusals every kind of storage must say the same way."""
import os
import random
import subprocess
import time


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def files_below(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def differences(published, export):
    """The names that differ between two folders' files, to say what went wrong."""
    a, b = files_below(published), files_below(export)
    return sorted(name for name in a.keys() | b.keys() if a.get(name) != b.get(name))


def make_export(export):
    random.seed(3)
    write(os.path.join(export, "start.html"), "<!DOCTYPE html><html><body><a href='页面/首页 一.html'>首页</a></body></html>")
    write(os.path.join(export, "页面", "首页 一.html"), "<html><body>首页</body></html>")
    write(os.path.join(export, "files", "common.css"), "body { margin: 0 }")
    for n in range(12):
        write(os.path.join(export, "images", f"图 {n}.png"), random.randbytes(20 * 1024))


def cut_off_midway(run_publish, export, target, big_files_arrived, stop_server, outputs, fail):
    """Sixty large files added to EXPORT, and the server stopped (STOP_SERVER) once four of them
    arrived (BIG_FILES_ARRIVED counts them): the publish must fail, never say it published."""
    for n in range(60):
        write(os.path.join(export, "big", f"大 文件 {n}.bin"), random.randbytes(512 * 1024))
    process = run_publish(export, target, wait=False)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and big_files_arrived() < 4:
        time.sleep(0.005)
    stop_server()
    if big_files_arrived() >= 60:
        fail("the publish ended before the server stopped")
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        fail("a publish whose server went away did not end within two minutes: "
             + (out + err).decode(errors="replace")[-3000:])
    outputs.append(out.decode(errors="replace") + err.decode(errors="replace"))
    if process.returncode == 0:
        fail("a publish whose server went away said it was published")


def check_refusals(run_publish, export, target, base, full_target, work, fail, server_words):
    """A wrong password and a full disk (FULL_TARGET, a 1 MB tmpfs): each said, with the server's
    own words (SERVER_WORDS, for the wrong password), and neither changes what is published."""
    manifest = open(os.path.join(base, "published.json"), "rb").read()
    code, out, err = run_publish(export, target, password="wrong")
    if code == 0 or "用户名或密码不对" not in err or server_words not in err:
        fail(f"a wrong password was not said so: {code} {out} {err}")
    if open(os.path.join(base, "published.json"), "rb").read() != manifest:
        fail("a refused publish changed what is published")
    full = os.path.join(work, "满 盘")
    for n in range(3):
        write(os.path.join(full, f"{n}.bin"), random.randbytes(600 * 1024))
    code, out, err = run_publish(full, full_target)
    if code == 0 or "磁盘已满" not in err:
        fail(f"a full disk was not said so: {code} {out} {err}")


def check_names_stay_inside(run_publish, target, work, read_stored, fail):
    """An export whose file names hold backslashes and dots ("..\\index.html"): never written
    outside its version, over the project's own index or another project's files. READ_STORED
    reads a path below the target from the server (None when there is none). The Linux program
    refuses such a name by name; under Wine, the Windows program sees another name for it."""
    hostile = os.path.join(work, "恶意 导出")
    write(os.path.join(hostile, "start.html"), "<html><body>start</body></html>")
    for name in ("..\\index.html", "..\\..\\other\\index.html", "sub\\..\\..\\index.html"):
        write(os.path.join(hostile, name), b"HOSTILE")
    code, out, err = run_publish(hostile, target)
    for path in ("恶意 导出/index.html", "other/index.html", "index.html"):
        if read_stored(path) == b"HOSTILE":
            fail(f"a file named with a backslash was written outside its version, as {path}: {code} {out} {err}")
    if os.environ.get("PLORIN_MACHINES_LOOPBACK") != "1" and (code == 0 or "无法发布“" not in err or "反斜杠" not in err):
        fail(f"a name with a backslash was not refused by name: {code} {out} {err}")
