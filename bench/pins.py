"""Where pins land after real re-exports, measured on exports of the re-export simulator
(tests/reexport.py) with the same code the worker runs (bench/pin_measure). Prints Markdown.

Each case is an export of PAGES pages of WIDGETS widgets (repeaters of near-equal twins and
components among them), every widget pinned, then re-exported with, on every page, a widget
inserted near the top (renumbering the generated ids after it, on its page or export-wide), a
few texts edited and one widget removed. Each pin is then where its widget went (by the tool's
persistent ids, which the simulator keeps as the truth), and is counted as attached, changed (its
widget's text changed, and it says so), unplaced, or wrongly attached (on another widget).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import reexport  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--measure", required=True)
p.add_argument("--pages", type=int, default=40)
p.add_argument("--widgets", type=int, default=60)
args = p.parse_args()


def truth(model):
    """Every widget by its persistent id: (page, generated id, look)."""
    found = {}
    for name, widgets in reexport.numbered(model).items():
        for widget, path, gid in widgets:
            found[path[-1]] = (name, gid, (widget["class"], widget["label"], widget["text"]))
    return found


# How much each page changes: widgets inserted (anywhere), texts edited, widgets removed.
EDITS = {"light": (1, 3, 1), "heavy": (4, 12, 3)}


def edit(model, rng, how):
    inserted, edited, removed = EDITS[how]
    for page in model["pages"]:
        name = page["name"]
        for n in range(inserted):
            reexport.insert(model, name, 1 + rng.randrange(3 if n == 0 else len(page["widgets"]) - 1), rng)
        for _ in range(edited):
            at = rng.randrange(len(page["widgets"]))
            reexport.edit_text(model, name, at, page["widgets"][at]["text"] + "（改）")
        for _ in range(removed):
            reexport.remove(model, name, rng.randrange(2, len(page["widgets"])))


def measure(ids, export_wide, how, seed):
    top = tempfile.mkdtemp(prefix="plorin-pins-")
    try:
        before_folder, after_folder = os.path.join(top, "before"), os.path.join(top, "after")
        model = reexport.make_model(args.pages, args.widgets, seed, ids, export_wide)
        reexport.write_files(before_folder, reexport.export_files(model), 0, seed)
        was = truth(model)
        edit(model, random.Random(seed * 7919 + 1), how)
        reexport.write_files(after_folder, reexport.export_files(model), 0, seed + 1)
        now = truth(model)
        by_gid = {(page, gid): oid for oid, (page, gid, look) in was.items()}
        pages = [page["name"] + ".html" for page in model["pages"]]
        out = subprocess.run([args.measure, before_folder, after_folder, *pages], check=True, capture_output=True,
                             text=True).stdout
        counts = {"attached": 0, "changed": 0, "unplaced": 0, "wrong": 0, "missed change": 0}
        total = 0
        for line in out.splitlines():
            page, gid, state, placed, suggestion = (line.split("\t") + [""] * 5)[:5]
            oid = by_gid.get((page[:-len(".html")], gid))
            if oid is None:
                continue
            total += 1
            went = now.get(oid)
            if state == "unplaced":
                counts["unplaced"] += 1
            elif went is None or went[1] != placed:
                counts["wrong"] += 1
            elif (state == "changed") != (went[2] != was[oid][2]):
                counts["missed change"] += 1
            else:
                counts[state] += 1
        gone = sum(1 for oid in was if oid not in now)
        return total, gone, counts
    finally:
        shutil.rmtree(top, ignore_errors=True)


print(f"Every widget of {args.pages} pages of {args.widgets} widgets pinned, then on every page: light, a widget inserted "
      "near the top, three texts edited, one widget removed; heavy, four widgets inserted (one near the top), twelve texts "
      "edited, three widgets removed. Shares of the pins.\n")
print("| persistent ids | generated ids renumbered | re-export | pins | widgets gone | attached | changed (said so) | unplaced "
      "| wrongly attached | change not said |")
print("|---|---|---|---|---|---|---|---|---|---|")
for ids in (True, False):
    for export_wide, how in ((False, "light"), (True, "light"), (False, "heavy")):
        total, gone, counts = measure(ids, export_wide, how, 7)
        share = lambda n: f"{100 * n / total:.1f} %"  # noqa: E731
        print(f"| {'yes' if ids else 'no'} | {'export-wide' if export_wide else 'on the page'} | {how} | {total} | {gone} | "
              f"{share(counts['attached'])} | {share(counts['changed'])} | {share(counts['unplaced'])} | "
              f"{share(counts['wrong'])} ({counts['wrong']}) | {share(counts['missed change'])} |")
