"""A link between two TAP devices with a rate and a delay, in user space (for kernels without
netem): every Ethernet frame waits until the link has carried the frames before it, at `rate`
bits per second each way, and arrives `delay` later. A queue of 1,000 frames each way, as netem
keeps by default; beyond it frames are dropped, as a router's would be.

    shaper.py TAP_A TAP_B RATE_MBIT DELAY_MS
Makes both TAP devices and forwards between them until standard input closes (or an hour has
passed). Whoever starts it moves the devices into their namespaces and gives them addresses.
"""
import fcntl
import heapq
import os
import select
import struct
import sys
import time

TUNSETIFF, IFF_TAP, IFF_NO_PI = 0x400454CA, 0x0002, 0x1000
QUEUE_LIMIT = 1000


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


a_name, b_name, rate_mbit, delay_ms = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
rate, delay = rate_mbit * 1e6, delay_ms / 1000
a, b = open_tap(a_name), open_tap(b_name)
print("ready", flush=True)
other = {a: b, b: a}
free_at = {a: 0.0, b: 0.0}  # when the link toward each device's peer is free again
queued = {a: 0, b: 0}
due = []  # (time, order, device written to, frame)
order = 0
deadline = time.monotonic() + 3600
while time.monotonic() < deadline:
    now = time.monotonic()
    while due and due[0][0] <= now:
        _, _, out, frame, source = heapq.heappop(due)
        queued[source] -= 1
        try:
            os.write(out, frame)
        except OSError:
            pass
    timeout = max(0.0, due[0][0] - now) if due else 0.5
    readable, _, _ = select.select([a, b, sys.stdin], [], [], timeout)
    if sys.stdin in readable and not sys.stdin.buffer.read1(1):
        break
    now = time.monotonic()
    for source in (a, b):
        if source not in readable:
            continue
        while True:
            try:
                frame = os.read(source, 65536)
            except BlockingIOError:
                break
            if queued[source] >= QUEUE_LIMIT:
                continue
            start = max(now, free_at[source])
            free_at[source] = start + len(frame) * 8 / rate
            order += 1
            queued[source] += 1
            heapq.heappush(due, (free_at[source] + delay, order, other[source], frame, source))
