"""A prototype export of the kind designers share, made for the tests: start.html is a player (a
header, a pages panel, the page in an iframe named in the address's fragment, a notes panel in a
second frame, a hidden helper frame, and keyboard shortcuts on "." and ","), with page names in
Chinese, a stylesheet every page loads, and pages long enough to scroll inside their frame.
    player_fixture.write(folder) -> the page names"""
import os

PAGES = ["首页", "商品 详情", "购物车"]

PLAYER = """<!DOCTYPE html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>演示项目</title>
<link rel="stylesheet" href="player/player.css"><script src="player/player.js"></script></head>
<body><header id="bar"><span id="title">演示项目</span> · <span id="current"></span>
<button id="notes-toggle" type="button">说明</button> <button id="pages-toggle" type="button">页面</button></header>
<nav id="pages"><ul>{links}</ul></nav>
<main id="stage"><iframe id="page" name="page" title="页面"></iframe></main>
<aside id="notes"><iframe id="notes-frame" title="说明"></iframe></aside>
<iframe id="helper" src="player/helper.html" style="display:none"></iframe>
</body></html>
"""

PLAYER_CSS = """html, body { margin: 0; height: 100%; font: 14px sans-serif; }
#bar { position: fixed; left: 0; right: 0; top: 0; height: 40px; line-height: 40px; padding: 0 12px; background: #223; color: #fff; }
#pages { position: fixed; left: 0; top: 40px; bottom: 0; width: 200px; overflow: auto; background: #eef; }
#pages a { display: block; padding: 8px 12px; }
#stage { position: fixed; left: 200px; top: 40px; right: 0; bottom: 0; }
#stage iframe { width: 100%; height: 100%; border: 0; }
#notes { display: none; position: fixed; right: 0; top: 40px; width: 260px; bottom: 0; background: #ffe; }
body.notes #notes { display: block; }
body.notes #stage { right: 260px; }
#notes iframe { width: 100%; height: 100%; border: 0; }
#pages-toggle { display: none; }
@media (max-width: 600px) {
  #pages { display: none; }
  #stage { left: 0; }
  #pages-toggle { display: inline; }
  body.pages #pages { display: block; left: 0; right: 0; width: auto; height: 70%; bottom: auto; }
  body.pages #stage { top: calc(40px + 70%); }
  #notes { width: 100%; top: auto; height: 30%; }
  body.notes #stage { right: 0; bottom: 30%; }
}
"""

PLAYER_JS = """var PAGES = %s;
var turned = 0, keysSeen = [];
function current() {
  var m = /p=([^&]*)/.exec(location.hash);
  var name = m ? decodeURIComponent(m[1]) : PAGES[0];
  return PAGES.indexOf(name) >= 0 ? name : PAGES[0];
}
function show() {
  var name = current(), src = encodeURIComponent(name) + '.html';
  var frame = document.getElementById('page');
  if (frame.getAttribute('src') !== src) frame.setAttribute('src', src);
  document.getElementById('current').textContent = name;
  document.getElementById('notes-frame').setAttribute('src', 'notes/' + encodeURIComponent(name) + '.html');
}
function go(name) { location.hash = 'p=' + encodeURIComponent(name); }
function turn(step) {
  turned++;
  go(PAGES[(PAGES.indexOf(current()) + step + PAGES.length) %% PAGES.length]);
}
// The shortcuts: "." the next page, "," the one before; pages pass on what they hear.
function playerKey(key) {
  keysSeen.push(key);
  if (key === '.') turn(1);
  else if (key === ',') turn(-1);
}
document.addEventListener('keypress', function (e) { playerKey(e.key); });
window.addEventListener('hashchange', show);
document.addEventListener('DOMContentLoaded', function () {
  show();
  document.getElementById('notes-toggle').addEventListener('click', function () { document.body.classList.toggle('notes'); });
  document.getElementById('pages-toggle').addEventListener('click', function () { document.body.classList.toggle('pages'); });
  var links = document.querySelectorAll('#pages a');
  for (var i = 0; i < links.length; i++) links[i].addEventListener('click', function (e) {
    e.preventDefault();
    document.body.classList.remove('pages');
    go(this.getAttribute('data-page'));
  });
});
"""

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>{name}</title><link rel="stylesheet" href="files/common.css">
<script>
var keysSeen = [];
// Like a player's pages: keys and clicks go on to the player.
['keydown', 'keypress', 'keyup'].forEach(function (type) {{
  document.addEventListener(type, function (e) {{ keysSeen.push(type + ':' + e.key); if (type === 'keypress' && parent.playerKey) parent.playerKey(e.key); }});
}});
</script></head>
<body><h1 id="heading">{name}</h1>
<button id="next" type="button" onclick="parent.go('{next}')">去{next}</button>
<img id="picture" src="images/{file}.svg" alt="{name}的图" width="240" height="120">
<ul id="items">{items}</ul></body></html>
"""

COMMON_CSS = "body { margin: 0; padding: 16px; font: 16px sans-serif; } #next { padding: 12px 20px; } li { height: 40px; }\n"


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_page(folder, name, version=1):
    following = PAGES[(PAGES.index(name) + 1) % len(PAGES)]
    items = "".join(f"<li>{name}的第 {i} 项（第 {version} 版）</li>" for i in range(1, 61))
    write_file(os.path.join(folder, name + ".html"), PAGE.format(name=name, next=following, file=name, items=items))


def write(folder):
    links = "".join(f'<li><a data-page="{p}" href="#p={p}">{p}</a></li>' for p in PAGES)
    write_file(os.path.join(folder, "start.html"), PLAYER.format(links=links))
    write_file(os.path.join(folder, "player", "player.css"), PLAYER_CSS)
    write_file(os.path.join(folder, "player", "player.js"), PLAYER_JS % repr(PAGES).replace("'", '"'))
    write_file(os.path.join(folder, "player", "helper.html"), "<!DOCTYPE html><html><body>helper</body></html>\n")
    write_file(os.path.join(folder, "files", "common.css"), COMMON_CSS)
    for name in PAGES:
        write_page(folder, name)
        write_file(os.path.join(folder, "notes", name + ".html"),
                   f"<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><p>{name}的说明</p></body></html>\n")
        write_file(os.path.join(folder, "images", name + ".svg"),
                   '<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120"><rect width="240" height="120" fill="#9bd"/></svg>\n')
    return PAGES
