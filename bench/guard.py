"""What keeping every download to one version costs a worker, on 127.0.0.1 only, with every crowd
and loop bounded in count and time. Prints one Markdown row per measure for the program given.

- 500 clients that ask for a 1 MB file and reset their connection partway: the worker's open
  descriptors 0.2 s, 1 s and 5 s after the last reset, and the CPU it spends over those 5 s;
- 2,000 connections that open, ask and then close, reset or half-read at random: descriptors 1 s after;
- a private server on a folder of 100,000 files: the slowest of a stream of requests while
  private is turned on (the folder's version is worked out), and while a change is taken in.
"""
import argparse
import os
import random
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
args = p.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Worker:
    def __init__(self, site, private=None):
        self.port = free_port()
        command = [args.program, "--serve", site, str(self.port)] + (["--private", private] if private else [])
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        first = self.process.stdout.readline()
        self.lines.append(first)
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(0.3)

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def cpu_seconds(self):
        fields = open(f"/proc/{self.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def stop(self):
        self.process.kill()
        self.process.wait()


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def ask(port, path, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    return s


def read_some(s, count):
    got = 0
    try:
        while got < count:
            chunk = s.recv(min(65536, count - got))
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass


def resets(site):
    worker = Worker(site)
    idle = worker.descriptors()
    crowd = []
    for i in range(500):
        s = ask(worker.port, "/one.bin", receive_buffer=64 * 1024)
        crowd.append(s)
        if len(crowd) == 50:
            for c in crowd:
                read_some(c, random.randrange(1000, 900_000))
                reset(c)
            crowd = []
    cpu_before = worker.cpu_seconds()
    counts = []
    start = time.monotonic()
    for at in (0.2, 1.0, 5.0):
        time.sleep(max(0, start + at - time.monotonic()))
        counts.append(worker.descriptors() - idle)
    cpu = (worker.cpu_seconds() - cpu_before) / 5.0
    worker.stop()
    return counts, cpu


def mixed(site):
    worker = Worker(site)
    idle = worker.descriptors()
    for i in range(2000):
        s = ask(worker.port, random.choice(["/one.bin", "/small.html"]), receive_buffer=random.choice([None, 16384]))
        how = random.randrange(3)
        if how == 0:
            s.close()
        elif how == 1:
            read_some(s, random.randrange(0, 500_000))
            reset(s)
        else:
            read_some(s, random.randrange(0, 500_000))
            s.close()
    time.sleep(1)
    held = worker.descriptors() - idle
    worker.stop()
    return held


def slowest_while(worker, key, action, until):
    """The slowest of requests one after another from `action` until `until` holds (at most 20 s)."""
    slowest = 0.0
    action()
    deadline = time.monotonic() + 20
    while not until() and time.monotonic() < deadline:
        started = time.perf_counter()
        s = ask(worker.port, f"/start.html?key={key}")
        while s.recv(65536):
            pass
        s.close()
        slowest = max(slowest, time.perf_counter() - started)
    return slowest


def versions():
    site = tempfile.mkdtemp(prefix="plorin-guard-many-")
    open(os.path.join(site, "start.html"), "w").write("<html><body>start</body></html>")
    for d in range(100):
        os.mkdir(os.path.join(site, f"pages{d}"))
        for i in range(1000):
            open(os.path.join(site, f"pages{d}", f"p{i}.html"), "w").close()
    time.sleep(0.5)
    worker = Worker(site, private="张三")
    time.sleep(0.5)
    key = next(l for l in worker.lines if l.startswith("张三: ")).strip().split("key=")[1]
    said = lambda: sum(l.startswith("folder version: ") for l in worker.lines)
    on = slowest_while(worker, key, lambda: worker.command("private on"), lambda: said() >= 1)
    time.sleep(1.1)
    change = slowest_while(worker, key, lambda: open(os.path.join(site, "pages7", "new.html"), "w").close(),
                           lambda: said() >= 2)
    worker.stop()
    shutil.rmtree(site)
    return on, change


site = tempfile.mkdtemp(prefix="plorin-guard-")
open(os.path.join(site, "one.bin"), "wb").write(os.urandom(1 << 20))
open(os.path.join(site, "small.html"), "w").write("<html><body>" + "<p>page</p>" * 100 + "</body></html>")
time.sleep(0.5)
counts, cpu = resets(site)
held = mixed(site)
on, change = versions()
shutil.rmtree(site)
print(f"| 500 clients reset a 1 MB download: descriptors still held 0.2 s / 1 s / 5 s after | {counts[0]} / {counts[1]} / {counts[2]} |")
print(f"| the worker's CPU over those 5 s | {cpu * 100:.1f} % of a core |")
print(f"| 2,000 connections opened, closed, reset or half-read: descriptors held 1 s after | {held} |")
print(f"| 100,000 files, private: slowest request while private turns on | {on * 1000:.0f} ms |")
print(f"| the same, while a change is taken in | {change * 1000:.0f} ms |")
