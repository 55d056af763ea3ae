/* Plorin Server: what changed between two kept versions, and one page's two versions compared */
(function () {
  var params = new URLSearchParams(location.search);
  // Pages of a shared file shown at once; the rest on request.
  var FIRST_TOUCHED = 5;
  var origin = location.origin;

  function element(tag, className, text) {
    var made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text; // text only, never markup
    return made;
  }
  function link(text, href, className) {
    var a = element('a', className, text);
    a.href = href;
    return a;
  }
  function encodedPath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }
  function twoDigits(n) { return (n < 10 ? '0' : '') + n; }
  function timeText(ms) {
    var d = new Date(ms);
    return (d.getMonth() + 1) + '月' + d.getDate() + '日 ' + twoDigits(d.getHours()) + ':' + twoDigits(d.getMinutes());
  }
  function versionText(v) {
    return '第 ' + v.number + ' 版（' + timeText(v.created) + (v.name ? ' · ' + v.name : '') + '）';
  }
  function getJson(path) {
    return fetch(origin + path, { credentials: 'same-origin' }).then(function (r) {
      return r.json().then(function (body) {
        if (!r.ok) throw new Error(body && body.error ? body.error : String(r.status));
        return body;
      });
    });
  }
  // A page of a version: the one kept, or the page as it is served now.
  function pageAddress(version, path) {
    return version ? origin + '/.plorin/versions/' + version + encodedPath(path) : origin + encodedPath(path);
  }

  var style = element('style');
  style.textContent =
    'body { margin: 0; font: 15px/1.5 system-ui, "PingFang SC", "Microsoft YaHei", sans-serif; color: #1b2a3a; background: #f4f7fb; }' +
    'header { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 16px; padding: 10px 16px; background: #1b2a3a; color: #fff; }' +
    'header a { color: #cfe3f8; } h1 { font-size: 17px; margin: 0; }' +
    'main { max-width: 860px; margin: 0 auto; padding: 8px 16px 32px; }' +
    'h2 { font-size: 15px; margin: 20px 0 6px; color: #3d5a78; }' +
    'ul { list-style: none; margin: 0; padding: 0; } li { display: flex; flex-wrap: wrap; gap: 4px 12px; align-items: baseline;' +
    ' padding: 8px 12px; margin: 4px 0; background: #fff; border-radius: 6px; box-shadow: 0 1px 2px rgba(0,0,0,.08); }' +
    '.path { color: #6b7c8f; font-size: 13px; } .compare { margin-left: auto; }' +
    '.touched { flex-basis: 100%; } .touched li { box-shadow: none; background: #f4f7fb; margin: 2px 0; }' +
    '.more { border: 1px solid #3d7ec4; border-radius: 14px; background: #fff; color: #3d7ec4; padding: 2px 12px; cursor: pointer; }' +
    '.error { color: #c92a2a; }' +
    '.tools { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }' +
    '.tools button { padding: 4px 12px; border: 1px solid #cfe3f8; border-radius: 14px; background: transparent; color: #fff; cursor: pointer; }' +
    '.tools button.on { background: #3d7ec4; border-color: #3d7ec4; }' +
    '.stage { position: relative; height: calc(100vh - 52px); display: flex; gap: 4px; background: #1b2a3a; }' +
    '.side { position: relative; flex: 1 1 50%; display: flex; flex-direction: column; min-width: 0; min-height: 0; }' +
    '.label { padding: 2px 10px; color: #fff; font-size: 13px; background: #3d5a78; }' +
    '.side iframe { flex: 1; width: 100%; border: 0; background: #fff; }' +
    '.stacked { flex-direction: column; } ' +
    '.overlay .side { position: absolute; inset: 0; } .overlay .label { display: none; }' +
    '.overlay .side.new { clip-path: inset(0 0 0 var(--cut, 50%)); }' +
    '.difference .side.new { clip-path: none; mix-blend-mode: difference; }' +
    '.slider { display: none; position: absolute; left: 8px; right: 8px; bottom: 10px; z-index: 2; }' +
    '.overlay .slider { display: block; } .difference .slider { display: none; }' +
    '.slider input { width: 100%; }';
  document.head.appendChild(style);

  var header = element('header');
  var title = element('h1');
  header.appendChild(title);
  document.body.appendChild(header);

  function fail(why) {
    var main = element('main');
    main.appendChild(element('p', 'error', '无法打开：' + why));
    document.body.appendChild(main);
  }

  // The changes list: pages changed, added and removed, each with its title, and a file many
  // pages load named once with how many it touches.
  function changesView() {
    var since = params.get('since'), to = params.get('to');
    var back = params.get('back');
    title.textContent = '变化';
    var home = link('返回原型', back && back.indexOf(origin + '/') === 0 ? back : origin + '/');
    header.appendChild(home);
    getJson('/.plorin/changes.json?since=' + encodeURIComponent(since || '') + (to ? '&to=' + encodeURIComponent(to) : '')).then(function (c) {
      var newest = !to || Number(to) === c.newest;
      var newVersion = newest ? null : c.to.id;
      title.textContent = versionText(c.since) + ' → ' + (newest ? '现在' : versionText(c.to));
      var main = element('main');
      main.appendChild(element('p', 'summary', c.summary));
      function section(heading, items, fill) {
        if (!items.length) return;
        main.appendChild(element('h2', '', heading + '（' + items.length + '）'));
        var list = element('ul');
        items.forEach(function (item) { var li = element('li'); fill(li, item); list.appendChild(li); });
        main.appendChild(list);
      }
      function pageLine(li, page, version, compare) {
        li.appendChild(link(page.title, pageAddress(version, page.path), 'title'));
        li.appendChild(element('span', 'path', page.path));
        if (compare) {
          li.appendChild(link('对比', origin + '/.plorin/compare?page=' + encodeURIComponent(page.path) + '&from=' + c.since.id +
            (newVersion ? '&to=' + newVersion : ''), 'compare'));
        }
      }
      section('改动的页面', c.changed, function (li, page) { pageLine(li, page, newVersion, true); });
      section('新增的页面', c.added, function (li, page) { pageLine(li, page, newVersion, false); });
      section('删除的页面', c.removed, function (li, page) { pageLine(li, page, c.since.id, false); });
      section('多个页面共用的文件', c.shared, function (li, file) {
        li.appendChild(element('span', 'title', kindOf(file.path) + ' ' + file.path.slice(file.path.lastIndexOf('/') + 1)));
        li.appendChild(element('span', 'path', file.path));
        li.appendChild(element('span', 'touches', '影响 ' + file.pages + ' 个页面'));
        touchedPages(li, file);
      });
      // The pages a shared file touches: a few at once, each to compare, the rest on request.
      function touchedPages(li, file) {
        var list = element('ul', 'touched');
        function add(from, to) {
          file.touched.slice(from, to).forEach(function (page) {
            var item = element('li');
            pageLine(item, page, newVersion, true);
            list.appendChild(item);
          });
        }
        add(0, FIRST_TOUCHED);
        li.appendChild(list);
        if (file.touched.length > FIRST_TOUCHED) {
          var more = element('button', 'more', '显示全部 ' + file.pages + ' 个页面');
          more.type = 'button';
          more.addEventListener('click', function () {
            add(FIRST_TOUCHED, file.touched.length);
            more.remove();
          });
          li.appendChild(more);
        }
      }
      section('其他文件', c.others, function (li, path) { li.appendChild(element('span', 'path', path)); });
      if (!c.changed.length && !c.added.length && !c.removed.length && !c.shared.length && !c.others.length)
        main.appendChild(element('p', '', '这两个版本没有不同。'));
      var whole = element('p');
      whole.appendChild(link('打开' + versionText(c.since).replace(/（.*/, '') + '的完整原型', origin + '/.plorin/versions/' + c.since.id + '/'));
      main.appendChild(whole);
      document.body.appendChild(main);
    }).catch(function (e) { fail(e.message); });
  }

  function kindOf(path) {
    var ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
    if (ext === 'css') return '样式表';
    if (ext === 'js' || ext === 'mjs') return '脚本';
    if (/^(png|jpe?g|gif|svg|webp|avif|ico|bmp)$/.test(ext)) return '图片';
    if (/^(woff2?|ttf|otf|eot)$/.test(ext)) return '字体';
    return '文件';
  }

  // One page's two versions, side by side (one above the other on a narrow screen), or one over
  // the other with a slider, or their difference: what did not change stays dark.
  function compareView() {
    var page = params.get('page') || '/';
    var remarkId = params.get('remark');
    title.textContent = '对比 ' + page;
    var tools = element('div', 'tools');
    header.appendChild(tools);
    var stage = element('div', 'stage');
    var older = element('div', 'side old'), newer = element('div', 'side new');
    var oldLabel = element('div', 'label'), newLabel = element('div', 'label');
    var oldFrame = element('iframe'), newFrame = element('iframe');
    oldFrame.title = '旧版';
    newFrame.title = '新版';
    older.appendChild(oldLabel); older.appendChild(oldFrame);
    newer.appendChild(newLabel); newer.appendChild(newFrame);
    var slider = element('div', 'slider'), range = element('input');
    range.type = 'range'; range.min = 0; range.max = 100; range.value = 50;
    range.setAttribute('aria-label', '旧版与新版的分界');
    function cut() { stage.style.setProperty('--cut', range.value + '%'); }
    range.addEventListener('input', cut);
    // Halfway from the start: both versions show, the old on the left, the new on the right.
    cut();
    slider.appendChild(range);
    stage.appendChild(older); stage.appendChild(newer); stage.appendChild(slider);
    document.body.appendChild(stage);

    var narrow = window.matchMedia('(max-width: 700px)');
    var modes = [['side', '并排'], ['slider', '滑块'], ['difference', '差异']], mode = 'side', buttons = {};
    function setMode(which) {
      mode = which;
      stage.className = 'stage' + (which === 'side' ? (narrow.matches ? ' stacked' : '') : ' overlay' + (which === 'difference' ? ' difference' : ''));
      for (var m in buttons) buttons[m].classList.toggle('on', m === which);
    }
    modes.forEach(function (m) {
      var b = element('button', '', m[1]);
      b.type = 'button';
      b.dataset.mode = m[0];
      b.addEventListener('click', function () { setMode(m[0]); });
      buttons[m[0]] = b;
      tools.appendChild(b);
    });
    narrow.addEventListener('change', function () { setMode(mode); });
    setMode('side');

    // Scrolled together: whichever frame the colleague scrolls leads.
    var leading = null, release = 0;
    function follow(from, to) {
      var win;
      try { win = from.contentWindow; win.addEventListener('scroll', onScroll, { passive: true }); } catch (e) { return; }
      function onScroll() {
        if (leading && leading !== from) return;
        leading = from;
        clearTimeout(release);
        release = setTimeout(function () { leading = null; }, 150);
        try { to.contentWindow.scrollTo(win.scrollX, win.scrollY); } catch (e) { /* not loaded yet */ }
      }
    }
    oldFrame.addEventListener('load', function () { follow(oldFrame, newFrame); });
    newFrame.addEventListener('load', function () { follow(newFrame, oldFrame); });

    function open(fromId, toId, remark) {
      oldFrame.src = pageAddress(fromId, page);
      newFrame.src = pageAddress(toId, page) + (remark && !toId ? '?plorin-remark=' + remark.id : '');
      if (remark) oldFrame.addEventListener('load', function () { pinIn(oldFrame, remark); });
    }
    function labels(versions, fromId, toId) {
      function of(id) { for (var i = 0; i < versions.length; i++) if (versions[i].id === id) return versions[i]; return null; }
      var from = of(fromId), to = toId ? of(toId) : null;
      oldLabel.textContent = '旧版 ' + (from ? versionText(from) : '');
      newLabel.textContent = '新版 ' + (to ? versionText(to) : '（现在）');
    }

    // Both versions start loading at once; their labels follow.
    var fromId = Number(params.get('from')), toId = params.get('to') ? Number(params.get('to')) : null;
    if (!remarkId) open(fromId, toId, null);
    getJson('/.plorin/versions.json').then(function (list) {
      var versions = list.versions;
      if (!remarkId) {
        labels(versions, fromId, toId);
        return;
      }
      // A remark: the page as it was when it was made, the newest version kept before it.
      return getJson('/.plorin/remarks/' + encodeURIComponent(remarkId)).then(function (remark) {
        var then = null;
        versions.forEach(function (v) { if (v.created <= remark.created) then = v; });
        if (!then) throw new Error('这条批注早于保留的第一个版本');
        labels(versions, then.id, null);
        oldLabel.textContent += ' · 批注时的页面';
        open(then.id, null, remark);
      });
    }).catch(function (e) { fail(e.message); });
  }

  // The remark's pin on the page as it was, where it was made: on its element, else where it was clicked.
  function pinIn(frame, remark) {
    var doc, win;
    try { doc = frame.contentDocument; win = frame.contentWindow; } catch (e) { return; }
    if (!doc || !doc.body) return;
    var a = remark.anchor || {}, x = a.px, y = a.py, el = null;
    try { if (a.selector) { var found = doc.querySelectorAll(a.selector); if (found.length === 1) el = found[0]; } } catch (e) { el = null; }
    if (el) {
      var rect = el.getBoundingClientRect();
      x = rect.left + a.fx * rect.width + win.scrollX;
      y = rect.top + a.fy * rect.height + win.scrollY;
    } else if (a.vw > 0) {
      x = a.px * win.innerWidth / a.vw;
    }
    var host = doc.createElement('plorin-pin');
    host.setAttribute('style', 'all: initial; position: absolute; left: ' + (x - 11) + 'px; top: ' + (y - 26) + 'px; z-index: 2147483647;');
    var root = host.attachShadow({ mode: 'closed' });
    var pin = doc.createElement('div');
    pin.setAttribute('style', 'width: 22px; height: 22px; border-radius: 11px 11px 11px 0; background: #e8590c; color: #fff;' +
      ' font: bold 12px/22px sans-serif; text-align: center; box-shadow: 0 1px 4px rgba(0,0,0,.4);');
    pin.textContent = '!';
    pin.title = remark.text;
    root.appendChild(pin);
    doc.body.appendChild(host);
    win.scrollTo(0, Math.max(0, y - win.innerHeight / 3));
  }

  if (location.pathname === '/.plorin/compare') compareView();
  else changesView();
})();
