"""A re-export simulator: prototype exports made the way a designer's prototyping tool writes them,
and written again the way it re-exports. start.html is a player (tests/player_fixture.py) with a
page for each of the export's pages, in Chinese; each page is absolutely placed widgets, each with a
generated id in document order ("u574") and a page of its own in the page's data file
(files/<page>/data.js), which maps every generated id to the tool's persistent object id (a path of
them for a widget inside a component). Shared files (data/styles.css, data/document.js) come with
every export.

A re-export writes every file anew, most with the same bytes, in another order, spread over a few
seconds; an inserted widget renumbers the generated ids of everything after it on its page (or in
the whole export); texts change, widgets go, repeaters hold near-equal twins.

    reexport.py make FOLDER [--pages N] [--widgets N] [--seed S] [--no-ids] [--export-wide]
    reexport.py again FOLDER [--spread SECONDS] [--insert PAGE:AT] [--text PAGE:AT:TEXT]
                             [--remove PAGE:AT] [--shared] [--same]
    reexport.py locate FOLDER PAGE OID    (the generated id that widget has now)

The model of the export is kept beside it (FOLDER.model.json), so that the next re-export
starts from it and a measure can tell where each widget really went."""
import argparse
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import player_fixture  # noqa: E402

PAGE_WORDS = ["首页", "书架", "图书 详情", "购物车", "订单 列表", "我的", "设置", "搜索 结果", "分类", "消息",
              "收藏", "优惠券", "地址 管理", "支付", "评价", "帮助 中心"]
KINDS = [("box_1", "卡片"), ("heading_1", "标题"), ("button", "按钮"), ("text_field", "输入框"), ("image", "图片"),
         ("label", "说明"), ("icon", "图标")]
BOOKS = ["三体", "活着", "围城", "平凡的世界", "白鹿原", "红楼梦", "边城", "呐喊", "家", "骆驼祥子", "茶馆", "雷雨"]


def model_path(folder):
    return folder.rstrip("/\\") + ".model.json"


def new_oid(rng):
    return "%032x" % rng.getrandbits(128)


def make_widget(rng, index, kind=None, label=None, text=None):
    kind_class, kind_label = kind or rng.choice(KINDS)
    return {"oid": new_oid(rng), "class": kind_class, "label": label if label is not None else f"{kind_label}{index}",
            "text": text if text is not None else f"{rng.choice(BOOKS)}·第{index}项说明文字", "x": 20 + (index % 3) * 120,
            "y": 80 + (index // 3) * 70, "w": 110, "h": 60, "children": []}


def make_page(rng, name, widgets):
    page = {"name": name, "widgets": []}
    page["widgets"].append(make_widget(rng, 0, ("heading_1", "标题"), "页面标题", name))
    for i in range(1, widgets):
        if i % 10 == 5:
            # A repeater: near-equal twins, the same class, label and text.
            card = make_widget(rng, i, ("box_1", "书卡"), "书卡", "书名")
            card["children"] = [make_widget(rng, i, ("label", "书名"), "书名", "书名") for _ in range(2)]
            page["widgets"].append(card)
        elif i % 10 == 8:
            # A component: widgets inside one, known by the path of their persistent ids.
            group = make_widget(rng, i, ("box_1", "组件"), f"商品卡片{i}", "")
            group["children"] = [make_widget(rng, i * 10 + k) for k in range(3)]
            page["widgets"].append(group)
        else:
            page["widgets"].append(make_widget(rng, i))
    return page


def make_model(pages, widgets, seed, ids, export_wide):
    rng = random.Random(seed)
    names = []
    for i in range(pages):
        word = PAGE_WORDS[i % len(PAGE_WORDS)]
        names.append(word if i < len(PAGE_WORDS) else f"{word} {i // len(PAGE_WORDS) + 1}")
    return {"seed": seed, "ids": ids, "export_wide": export_wide, "shared": 1, "exports": 1,
            "pages": [make_page(rng, name, widgets) for name in names]}


def each_widget(widgets, path=()):
    for widget in widgets:
        yield widget, path + (widget["oid"],)
        yield from each_widget(widget["children"], path + (widget["oid"],))


def numbered(model):
    """Generated ids, in document order: {page name: [(widget, oid path, "uN")]}."""
    found, counter = {}, 0
    for page in model["pages"]:
        if not model["export_wide"]:
            counter = 0
        found[page["name"]] = []
        for widget, path in each_widget(page["widgets"]):
            found[page["name"]].append((widget, path, f"u{counter}"))
            counter += 1
    return found


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def widget_html(widget, gids, depth=1):
    gid = gids[id(widget)]
    inner = "".join(widget_html(child, gids, depth + 1) for child in widget["children"])
    text = f'<div id="{gid}_text" class="text"><p><span>{escape(widget["text"])}</span></p></div>' if widget["text"] else ""
    pad = "  " * depth
    return (f'{pad}<div id="{gid}" class="ax_default {widget["class"]}" data-label="{escape(widget["label"])}">\n'
            f'{pad}  <div id="{gid}_div" class="{widget["class"]}"></div>\n{pad}  {text}\n{inner}{pad}</div>\n')


def page_files(model, page, ids):
    name = page["name"]
    gids = {id(widget): gid for widget, _, gid in ids}
    body = "".join(widget_html(widget, gids) for widget in page["widgets"])
    html = (f'<!DOCTYPE html>\n<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, '
            f'initial-scale=1"><title>{escape(name)}</title>\n<link href="data/styles.css" type="text/css" rel="stylesheet">\n'
            f'<link href="files/{escape(name)}/styles.css" type="text/css" rel="stylesheet">\n'
            f'<script src="data/document.js"></script>\n'
            + (f'<script src="files/{escape(name)}/data.js"></script>\n' if model["ids"] else "")
            + f'</head>\n<body>\n<div id="base" class="">\n{body}</div>\n</body></html>\n')
    css = []
    for widget, path, gid in ids:
        css.append(f"#{gid} {{ position: absolute; left: {widget['x'] if len(path) == 1 else 8}px; "
                   f"top: {widget['y'] if len(path) == 1 else 8 + 24 * (len(path) - 1)}px; width: {widget['w']}px; "
                   f"height: {widget['h']}px; }}")
    files = {f"{name}.html": html, f"files/{name}/styles.css": "\n".join(css) + "\n"}
    if model["ids"]:
        objects = {}
        for widget, path, gid in ids:
            at = objects
            for oid in path[:-1]:
                at = at[oid]
            at[path[-1]] = {"scriptId": gid}
        data = {"url": f"{name}.html", "objectPaths": objects}
        files[f"files/{name}/data.js"] = "$proto.loadCurrentPage(" + json.dumps(data, ensure_ascii=False) + ");\n"
    return files


def export_files(model):
    """Every file of the export, as the tool would write it now."""
    names = [page["name"] for page in model["pages"]]
    files = {}
    links = "".join(f'<li><a data-page="{escape(p)}" href="#p={escape(p)}">{escape(p)}</a></li>' for p in names)
    files["start.html"] = player_fixture.PLAYER.format(links=links)
    files["player/player.css"] = player_fixture.PLAYER_CSS
    files["player/player.js"] = player_fixture.PLAYER_JS % json.dumps(names, ensure_ascii=False)
    files["player/helper.html"] = "<!DOCTYPE html><html><body>helper</body></html>\n"
    files["data/styles.css"] = (f"/* shared styles, edit {model['shared']} */\nbody {{ margin: 0; font: 14px sans-serif; }}\n"
                                ".ax_default { font-size: 13px; } .box_1 { background: #f4f6f8; border: 1px solid #ccd; }\n"
                                ".text { padding: 4px; } .heading_1 { font-size: 20px; font-weight: bold; }\n")
    files["data/document.js"] = "$proto.loadDocument(" + json.dumps({"pages": names}, ensure_ascii=False) + ");\n"
    for name in names:
        files[f"notes/{name}.html"] = f"<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><p>{escape(name)}的说明</p></body></html>\n"
    ids = numbered(model)
    for page in model["pages"]:
        files.update(page_files(model, page, ids[page["name"]]))
    return {path: text.encode() for path, text in files.items()}


def write_files(folder, files, spread, seed):
    """Every file written anew, in an order of the tool's own, spread over SPREAD seconds."""
    order = sorted(files)
    random.Random(seed).shuffle(order)
    started = time.monotonic()
    for n, path in enumerate(order):
        target = os.path.join(folder, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(files[path])
        ahead = started + spread * (n + 1) / len(order) - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def page_of(model, name):
    for page in model["pages"]:
        if page["name"] == name:
            return page
    raise SystemExit(f"no page {name}")


def top_widgets(model, name):
    return page_of(model, name)["widgets"]


def insert(model, name, at, rng):
    top_widgets(model, name).insert(at, make_widget(rng, 900 + at, ("button", "按钮"), "新插入的按钮", "新按钮"))


def edit_text(model, name, at, text):
    top_widgets(model, name)[at]["text"] = text


def remove(model, name, at):
    del top_widgets(model, name)[at]


def load(folder):
    return json.load(open(model_path(folder), encoding="utf-8"))


def save(folder, model):
    json.dump(model, open(model_path(folder), "w", encoding="utf-8"), ensure_ascii=False)


def make(folder, pages=4, widgets=30, seed=1, ids=True, export_wide=False):
    model = make_model(pages, widgets, seed, ids, export_wide)
    write_files(folder, export_files(model), 0, seed)
    save(folder, model)
    return model


def again(folder, spread=0.0, inserts=(), texts=(), removals=(), shared=False):
    model = load(folder)
    rng = random.Random(model["seed"] * 1000 + model["exports"])
    for name, at in inserts:
        insert(model, name, at, rng)
    for name, at, text in texts:
        edit_text(model, name, at, text)
    for name, at in removals:
        remove(model, name, at)
    if shared:
        model["shared"] += 1
    model["exports"] += 1
    write_files(folder, export_files(model), spread, model["seed"] + model["exports"])
    save(folder, model)
    return model


def locate(model, name, oid):
    for widget, path, gid in numbered(model)[name]:
        if path[-1] == oid:
            return gid
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["make", "again", "locate"])
    parser.add_argument("folder")
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--pages", type=int, default=4)
    parser.add_argument("--widgets", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-ids", action="store_true")
    parser.add_argument("--export-wide", action="store_true")
    parser.add_argument("--spread", type=float, default=0.0)
    parser.add_argument("--insert", action="append", default=[])
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--remove", action="append", default=[])
    parser.add_argument("--shared", action="store_true")
    args = parser.parse_args()
    if args.what == "make":
        make(args.folder, args.pages, args.widgets, args.seed, not args.no_ids, args.export_wide)
    elif args.what == "again":
        split = [item.split(":", 2) for item in args.text]
        again(args.folder, args.spread, [(p, int(a)) for p, a in (item.split(":") for item in args.insert)],
              [(p, int(a), t) for p, a, t in split], [(p, int(a)) for p, a in (item.split(":") for item in args.remove)],
              args.shared)
    else:
        print(locate(load(args.folder), args.rest[0], args.rest[1]) or "")


if __name__ == "__main__":
    main()
