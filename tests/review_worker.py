"""The worker of the browser tests of review: the program copied into a program folder of its own
(which holds the remark database), serving SITE on a port of its choosing with --review, its
request log in WORK/log, and any more arguments after --review (--versions, --private NAME).
Standard library only.
    worker, port = start_review_worker(program, app, site, log_path[, extra])"""
import os
import shutil
import subprocess


def start_review_worker(program, app, site, log_path, extra=()):
    if not os.path.exists(os.path.join(app, os.path.basename(program))):
        shutil.copy(program, app)
    worker = subprocess.Popen([os.path.join(app, os.path.basename(program)), "--serve", site, "0", "--review", *extra],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(log_path, "w"), text=True)
    # (Without a network the address lookup says so first.)
    line = worker.stdout.readline()
    while line and not line.startswith("serving at: "):
        line = worker.stdout.readline()
    if not line.startswith("serving at: "):
        worker.kill()
        print(f"FAILED: the worker did not start: {line!r} {open(log_path).read()}")
        raise SystemExit(1)
    return worker, int(line.strip().rsplit(":", 1)[1])
