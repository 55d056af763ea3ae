"""Never a mixed body, under load: files rewritten in place by a writer that the machine holds up
in the middle of its writes (stopped for 0.3 to 0.9 s now and then, as a busy machine does), while
many clients download them and every core is busy. Counts the bodies that arrived whole and were
neither version (torn), on 127.0.0.1 only, every loop bounded in time. Prints Markdown.
"""
import argparse
import gzip
import multiprocessing
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--program", required=True)
p.add_argument("--seconds", type=int, default=60)
p.add_argument("--clients", type=int, default=12)
args = p.parse_args()


def version(size, letter):
    line, text = 0, []
    total = 0
    while total < size:
        piece = f"{letter}{line % 1000};\n"
        text.append(piece)
        total += len(piece)
        line += 1
    return "".join(text).encode()[:size]


# Kept in memory; compressed from memory; sent from disk as copies; lent; compressed from disk.
FILES = [("small.txt", 40000, False), ("page.js", 40000, True), ("large.bin", 3000000, False), ("huge.bin", 9000000, False),
         ("large.js", 3000000, True)]


def writer(folder, stop_at):
    """Rewrites every file in place, again and again, one write each."""
    fds = {name: os.open(os.path.join(folder, name), os.O_WRONLY) for name, _, _ in FILES}
    texts = {name: (version(size, "a"), version(size, "b")) for name, size, _ in FILES}
    i = 0
    while time.monotonic() < stop_at:
        for name, _, _ in FILES:
            os.pwrite(fds[name], texts[name][i % 2], 0)
        i += 1
        if i % 20 == 0:
            time.sleep(0.4)


def get(port, name, gzipped):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{'Accept-Encoding: gzip' + chr(13) + chr(10) if gzipped else ''}\r\n".encode())
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    fields = {line.split(b":", 1)[0].lower(): line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")[1:] if b":" in line}
    status = int(head.split(b" ")[1]) if head else 0
    if status != 200:
        return "unavailable", None
    if fields.get(b"transfer-encoding") == b"chunked":
        if not body.endswith(b"0\r\n\r\n"):
            return "cut", None
        plain, rest = b"", body
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            plain, rest = plain + rest[:size], rest[size + 2:]
        body = plain
    elif int(fields.get(b"content-length", b"-1")) != len(body):
        return "cut", None
    if fields.get(b"content-encoding") == b"gzip":
        body = gzip.decompress(body)
    return "whole", body


def busy(stop_at):
    while time.monotonic() < stop_at:
        pass


def main():
    top = tempfile.mkdtemp(prefix="plorin-torn-")
    try:
        for name, size, _ in FILES:
            with open(os.path.join(top, name), "wb") as f:
                f.write(version(size, "a"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        worker = subprocess.Popen([args.program, "--serve", top, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        stop_at = time.monotonic() + args.seconds
        hogs = [multiprocessing.Process(target=busy, args=(stop_at,)) for _ in range(os.cpu_count() or 2)]
        for hog in hogs:
            hog.start()
        writing = multiprocessing.Process(target=writer, args=(top, stop_at))
        writing.start()
        counts = {name: {"whole": 0, "torn": 0, "cut": 0, "unavailable": 0} for name, _, _ in FILES}
        lock = threading.Lock()
        texts = {name: (version(size, "a"), version(size, "b")) for name, size, _ in FILES}

        def client(seed):
            rng = random.Random(seed)
            while time.monotonic() < stop_at:
                name, _, gzipped = rng.choice(FILES)
                try:
                    outcome, body = get(port, name, gzipped)
                except OSError:
                    outcome, body = "cut", None
                if outcome == "whole" and body not in texts[name]:
                    outcome = "torn"
                with lock:
                    counts[name][outcome] += 1

        # The machine holds the writer up, in the middle of its writes as anywhere else.
        def hold_up():
            rng = random.Random(7)
            while time.monotonic() < stop_at and writing.is_alive():
                time.sleep(rng.uniform(0.05, 0.5))
                os.kill(writing.pid, signal.SIGSTOP)
                time.sleep(rng.uniform(0.3, 0.9))
                os.kill(writing.pid, signal.SIGCONT)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)] + [threading.Thread(target=hold_up)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        writing.join()
        for hog in hogs:
            hog.join()
        worker.kill()
        worker.wait()
        print(f"{args.clients} clients for {args.seconds} s, every core busy, the writer held up mid-write now and then.\n")
        print("| file | whole | torn | cut short | asked to retry |")
        print("|---|---|---|---|---|")
        for name, size, gzipped in FILES:
            c = counts[name]
            print(f"| {name} ({size // 1000} KB{', gzip' if gzipped else ''}) | {c['whole']} | {c['torn']} | {c['cut']} | {c['unavailable']} |")
        return sum(c["torn"] for c in counts.values())
    finally:
        shutil.rmtree(top, ignore_errors=True)


raise SystemExit(1 if main() else 0)
