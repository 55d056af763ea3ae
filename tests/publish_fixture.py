"""What the publishing tests share: a small export with Chinese names and spaces (a player's
start.html, a page, a stylesheet, pictures), writing a file, and reading a folder's files."""
import os
import random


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


def make_export(export):
    random.seed(3)
    write(os.path.join(export, "start.html"), "<!DOCTYPE html><html><body><a href='页面/首页 一.html'>首页</a></body></html>")
    write(os.path.join(export, "页面", "首页 一.html"), "<html><body>首页</body></html>")
    write(os.path.join(export, "files", "common.css"), "body { margin: 0 }")
    for n in range(12):
        write(os.path.join(export, "images", f"图 {n}.png"), random.randbytes(20 * 1024))
