"""Measures the three servers that bench/run.sh started and prints a Markdown report."""
import argparse
import platform
import re
import socket
import statistics
import subprocess
import time
import urllib.request

p = argparse.ArgumentParser()
p.add_argument("--seconds", type=int, default=5)
p.add_argument("--worker-pid", type=int, required=True)
p.add_argument("--worker", type=int, required=True)
p.add_argument("--python", type=int, required=True)
p.add_argument("--nginx", type=int, required=True)
p.add_argument("--lighttpd", type=int, required=True)
p.add_argument("--exe", required=True)
p.add_argument("--site", required=True)
args = p.parse_args()
SERVERS = {"worker": args.worker, "lighttpd": args.lighttpd, "nginx": args.nginx, "python3": args.python}
PASSES = 5


def wrk(port, path, connections, seconds=args.seconds):
    out = subprocess.run(
        ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
         f"http://127.0.0.1:{port}{path}"],
        capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[transfer.group(2)]
    return rps, float(transfer.group(1)) * scale / (1 << 20)


def fetch_seconds(port, path, times=5):
    samples = []
    for _ in range(times):
        started = time.perf_counter()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
            r.read()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def with_idle_connections(port, count=50):
    idle = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        idle.append(s)
    try:
        return fetch_seconds(port, "/start.html")
    finally:
        for s in idle:
            s.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def memory_kib(pid):
    """RSS, PSS and private memory, from smaps_rollup."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    field = lambda name: int(re.search(rf"^{name}:\s+(\d+)", text, re.M).group(1))
    return field("Rss"), field("Pss"), field("Private_Clean") + field("Private_Dirty")


def launch_to_serving(times=20):
    samples = []
    for _ in range(times):
        started = time.perf_counter()
        proc = subprocess.Popen([args.exe, "--serve", args.site, "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        line = proc.stdout.readline()
        samples.append(time.perf_counter() - started)
        proc.kill()
        proc.wait()
        assert line.startswith(b"serving at: "), line
    return statistics.median(samples)


idle_rss = rss_kib(args.worker_pid)
idle_memory = memory_kib(args.worker_pid)
rows = {name: {} for name in SERVERS}
# The start page at each load, servers taking turns within each pass, the median of the passes:
# a machine that is busier for a moment then weighs on all of them alike.
for c in (1, 10, 100):
    samples = {name: [] for name in SERVERS}
    for _ in range(PASSES):
        for name, port in SERVERS.items():
            samples[name].append(wrk(port, "/start.html", c)[0])
    for name in SERVERS:
        rows[name][f"small c{c}"] = statistics.median(samples[name])
for name, port in SERVERS.items():
    r = rows[name]
    r["big MiB/s"] = wrk(port, "/big.bin", 1)[1]
    r["listing s"] = fetch_seconds(port, "/list/")
    r["idle50 s"] = with_idle_connections(port)
    rows[name] = r
loaded_rss = rss_kib(args.worker_pid)
loaded_memory = memory_kib(args.worker_pid)
launch = launch_to_serving()

w, n, py, lt = rows["worker"], rows["nginx"], rows["python3"], rows["lighttpd"]
print("# Benchmark results\n")
print(f"Made by `bench/run.sh {args.seconds}` on {time.strftime('%Y-%m-%d')}, {platform.machine()}, "
      f"2 cores; every server on 127.0.0.1; wrk with 2 threads (1 for one connection), {args.seconds} s per run; "
      f"start page: the median of {PASSES} passes in which the servers take turns.\n")
print("| measure | worker | lighttpd (1 process) | nginx (1 process, sendfile) | python3 -m http.server |")
print("|---|---|---|---|---|")
def row(label, key, scale=1.0, digits=0):
    print(f"| {label} | " + " | ".join(f"{rows[name][key] * scale:.{digits}f}" for name in SERVERS) + " |")
for c in (1, 10, 100):
    row(f"start page (8 KB), requests/s, {c} connection(s)", f"small c{c}")
row("100 MB file, MiB/s, 1 connection", "big MiB/s")
row("listing of 10,000 files, ms (median of 5)", "listing s", 1000, 1)
row("start page with 50 idle connections open, ms", "idle50 s", 1000, 2)
print()
print("Worker only:\n")
print(f"- resident memory idle: {idle_rss / 1024:.1f} MiB; after the load above: {loaded_rss / 1024:.1f} MiB")
print(f"- of which private to the worker, idle: {idle_memory[2] / 1024:.1f} MiB, after load: {loaded_memory[2] / 1024:.1f} MiB; "
      f"proportional set size idle: {idle_memory[1] / 1024:.1f} MiB (the rest is shared library pages)")
print(f"- launch to the \"serving at: \" line: {launch * 1000:.1f} ms (median of 20)")
print()
print("Targets (ratios within this run):\n")
def check(ok):
    return "met" if ok else "NOT met"
small_vs_lighttpd = {c: w[f"small c{c}"] / lt[f"small c{c}"] for c in (1, 10, 100)}
print("- start page at least 1.0x lighttpd: " + ", ".join(f"{r:.2f} at {c}" for c, r in small_vs_lighttpd.items())
      + f" ({check(min(small_vs_lighttpd.values()) >= 1.0)})")
small_vs_nginx = min(w[f"small c{c}"] / n[f"small c{c}"] for c in (1, 10, 100))
small_vs_python = min(w[f"small c{c}"] / py[f"small c{c}"] for c in (1, 10, 100))
print(f"- start page at least 0.8x nginx: lowest ratio {small_vs_nginx:.2f} ({check(small_vs_nginx >= 0.8)})")
print(f"- start page at least 10x python3: lowest ratio {small_vs_python:.1f} ({check(small_vs_python >= 10)})")
big = w["big MiB/s"] / n["big MiB/s"]
print(f"- 100 MB throughput at least 0.5x nginx: {big:.2f} ({check(big >= 0.5)})")
print(f"- idle resident memory under 8 MB: {idle_rss / 1024:.1f} MiB ({check(idle_rss < 8 * 1024)})")
print(f"- launch to \"serving at: \" under 50 ms: {launch * 1000:.1f} ms ({check(launch < 0.05)})")
