/* Plorin Server: how many pages changed since this colleague last looked */
(function () {
  if (window.__plorinNotice) return;
  window.__plorinNotice = 1;
  var events = window.__plorinEvents;
  var KEY = 'plorin-seen';

  // Inside a player the window's top page speaks for its frames: one notice a window. The frames
  // still say what they load, which tells which pages a shared file touches.
  var framed = false;
  try { framed = window.top !== window && !!window.top.location.href; } catch (e) { framed = false; }

  // The version this browser last looked at: kept by the browser, so that an open server knows
  // each colleague apart; an invited person's is also kept by the server.
  function seen() {
    try {
      var value = Number(localStorage.getItem(KEY));
      return value > 0 ? value : null;
    } catch (e) { return null; }
  }
  function remember(version) {
    try { localStorage.setItem(KEY, String(version)); } catch (e) { /* private browsing */ }
  }

  var host = null, box = null;

  function hide() {
    if (host) host.remove();
    host = box = null;
  }

  function looked(version) {
    remember(version);
    hide();
    fetch(location.origin + '/.plorin/looked', {
      method: 'POST', credentials: 'same-origin', keepalive: true,
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ version: version })
    }).catch(function () { /* the browser keeps its word anyway */ });
  }

  function show(answer) {
    if (!host) {
      host = document.createElement('plorin-notice');
      host.setAttribute('style', 'all: initial; position: fixed; left: 0; top: 0; width: 0; height: 0; z-index: 2147483646;');
      var root = host.attachShadow({ mode: 'closed' });
      var style = document.createElement('style');
      style.textContent =
        ':host { all: initial; }' +
        '.notice { position: fixed; left: 16px; bottom: 16px; max-width: calc(100vw - 140px); display: flex; align-items: center;' +
        ' gap: 10px; padding: 8px 8px 8px 14px; border-radius: 20px; background: rgba(27,42,58,.92); color: #fff;' +
        ' font: 14px/1.4 system-ui, "PingFang SC", "Microsoft YaHei", sans-serif; box-shadow: 0 2px 8px rgba(0,0,0,.3); }' +
        'a { color: #fff; background: #3d7ec4; border-radius: 14px; padding: 4px 12px; text-decoration: none; white-space: nowrap; }' +
        'button { border: 0; background: transparent; color: #cfd8e3; font-size: 18px; cursor: pointer; padding: 0 6px; }';
      root.appendChild(style);
      box = document.createElement('div');
      box.className = 'notice';
      root.appendChild(box);
      (document.body || document.documentElement).appendChild(host);
    }
    box.textContent = '';
    var words = document.createElement('span');
    words.textContent = '自你上次查看以来，' + answer.summary;
    var open = document.createElement('a');
    open.textContent = '查看变化';
    open.href = location.origin + '/.plorin/changes?since=' + answer.since + '&back=' + encodeURIComponent(location.href);
    open.addEventListener('click', function () { looked(answer.current); });
    var close = document.createElement('button');
    close.textContent = '×';
    close.title = '知道了';
    close.setAttribute('aria-label', '知道了');
    close.addEventListener('click', function () { looked(answer.current); });
    box.appendChild(words);
    box.appendChild(open);
    box.appendChild(close);
  }

  function heard(answer) {
    if (!answer || !answer.current) return;
    // Someone new here: what they see now is what they have looked at.
    if (answer.since === null) { remember(answer.current); return; }
    // Kept until they look, however many pages they open meanwhile.
    if (seen() === null) remember(answer.since);
    if (answer.since === answer.current || !(answer.own || answer.shared)) { hide(); return; }
    if (!framed) show(answer);
  }

  function ask() {
    fetch(location.origin + '/.plorin/notice', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ seen: seen(), page: events.decoded(location.pathname), loads: events.loaded() })
    }).then(function (r) { return r.ok ? r.json() : null; }).then(heard).catch(function () { /* no notice */ });
  }

  // After the page's own loads, so that what it loaded is known.
  if (document.readyState === 'complete') ask();
  else window.addEventListener('load', ask);
  events.on('versions', ask);
})();
