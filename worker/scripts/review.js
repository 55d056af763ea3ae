/* Plorin Server: remarks pinned on this prototype's pages */
(function () {
  'use strict';
  if (window.__plorinReview || !document.documentElement) return;
  window.__plorinReview = 1;

  var API = location.origin + '/.plorin/remarks';
  var NAME_KEY = 'plorin-review-name';
  var LONGEST_TEXT = 2000, LONGEST_NAME = 64;
  var page = location.pathname;
  var remarks = [], version = 0, me = null, loaded = false;
  var commenting = false, draft = null, opened = null, highlighted = null;
  var pinned = false, frame = 0, reported = {};

  // Everything of ours lives in a closed shadow root on an element of its own, outside <body>:
  // the page's styles cannot reach it, and its own scripts and layout do not see it.
  var host = document.createElement('plorin-review');
  host.setAttribute('style', 'all: initial; position: fixed; top: 0; left: 0; width: 0; height: 0; z-index: 2147483647;');
  var root = host.attachShadow({ mode: 'closed' });
  root.innerHTML = '<style>' +
    ':host { all: initial; }' +
    '* { box-sizing: border-box; font: 14px/1.45 system-ui, -apple-system, "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif; }' +
    '.toggle { position: fixed; right: 16px; bottom: 16px; min-width: 44px; height: 40px; padding: 0 14px; border: 0;' +
    ' border-radius: 20px; background: #3d7ec4; color: #fff; box-shadow: 0 2px 8px rgba(0,0,0,.3); cursor: pointer; }' +
    '.toggle.on { background: #e8590c; }' +
    '.hint { position: fixed; left: 50%; top: 12px; transform: translateX(-50%); padding: 6px 14px; border-radius: 16px;' +
    ' background: rgba(27,42,58,.9); color: #fff; pointer-events: none; }' +
    '.pins { position: fixed; left: 0; top: 0; width: 0; height: 0; }' +
    '.pin { position: fixed; width: 26px; height: 26px; margin: -26px 0 0 0; border: 2px solid #fff; border-radius: 13px 13px 13px 0;' +
    ' background: #e8590c; color: #fff; font-weight: bold; font-size: 12px; text-align: center; line-height: 22px; padding: 0;' +
    ' box-shadow: 0 1px 4px rgba(0,0,0,.4); cursor: pointer; }' +
    '.pin.resolved { background: #8a96a3; }' +
    '.pin.lost { border-style: dashed; }' +
    '.pin.highlighted { outline: 3px solid #ffd43b; outline-offset: 2px; }' +
    '.card { position: fixed; width: 300px; max-height: 70vh; overflow: auto; padding: 10px 12px; border-radius: 8px;' +
    ' background: #fff; color: #1b2a3a; box-shadow: 0 4px 18px rgba(0,0,0,.3); }' +
    '.entry { margin: 0 0 8px; }' +
    '.who { font-weight: bold; }' +
    '.who.designer { color: #3d7ec4; }' +
    '.when { color: #6b7785; font-size: 12px; margin-left: 6px; }' +
    '.text { white-space: pre-wrap; overflow-wrap: anywhere; unicode-bidi: plaintext; }' +
    '.badge { display: inline-block; margin-right: 6px; padding: 0 6px; border-radius: 8px; font-size: 12px; background: #e8f1fb; }' +
    '.badge.warn { background: #fff3bf; }' +
    'textarea, input { width: 100%; margin: 4px 0; padding: 6px; border: 1px solid #a9cbee; border-radius: 4px; color: #1b2a3a; background: #fff; }' +
    'textarea { height: 64px; resize: vertical; }' +
    '.actions { display: flex; gap: 8px; justify-content: flex-end; }' +
    '.actions button { padding: 4px 12px; border: 1px solid #3d7ec4; border-radius: 4px; background: #fff; color: #3d7ec4; cursor: pointer; }' +
    '.actions button.main { background: #3d7ec4; color: #fff; }' +
    '.error { color: #c92a2a; }' +
    '</style><div class="pins"></div><button class="toggle" type="button"></button>';
  var pins = root.querySelector('.pins');
  var toggle = root.querySelector('.toggle');
  var hint = null, card = null;

  function element(tag, className, text) {
    var made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text; // text only, never markup
    return made;
  }

  function twoDigits(n) { return (n < 10 ? '0' : '') + n; }
  function timeText(ms) {
    var d = new Date(ms);
    return (d.getMonth() + 1) + '-' + twoDigits(d.getDate()) + ' ' + twoDigits(d.getHours()) + ':' + twoDigits(d.getMinutes());
  }

  function openCount() {
    return remarks.filter(function (r) { return r.state === 'open'; }).length;
  }

  function showToggle() {
    toggle.textContent = commenting ? '退出批注' : '批注 ' + openCount();
    toggle.classList.toggle('on', commenting);
    toggle.title = commenting ? '点击页面上的任意位置留下批注（Esc 退出）' : '查看或添加批注';
  }

  // ---- where a pin stands ---------------------------------------------------------------------

  var STABLE_ATTRIBUTES = ['data-label', 'data-testid', 'data-id', 'name', 'aria-label', 'alt', 'title', 'role'];

  function cssEscape(text) {
    return window.CSS && CSS.escape ? CSS.escape(text) : text.replace(/[^a-zA-Z0-9_\u00A0-\uFFFF-]/g, '\\$&');
  }

  function unique(selector, target) {
    try {
      var found = document.querySelectorAll(selector);
      return found.length === 1 && found[0] === target;
    } catch (e) { return false; }
  }

  // One step of a selector for `el`: its tag, its stable attributes, then its place among siblings.
  function step(el, withPlace) {
    var part = el.localName;
    if (el.id && !/^\d/.test(el.id) && document.querySelectorAll('#' + cssEscape(el.id)).length === 1) return '#' + cssEscape(el.id);
    for (var i = 0; i < STABLE_ATTRIBUTES.length; i++) {
      var value = el.getAttribute(STABLE_ATTRIBUTES[i]);
      if (value && value.length < 80) {
        part += '[' + STABLE_ATTRIBUTES[i] + '="' + value.replace(/["\\]/g, '\\$&') + '"]';
        break;
      }
    }
    if (withPlace && el.parentElement) {
      var same = 0, index = 0;
      for (var sibling = el.parentElement.firstElementChild; sibling; sibling = sibling.nextElementSibling) {
        if (sibling.localName === el.localName) {
          same++;
          if (sibling === el) index = same;
        }
      }
      if (same > 1) part += ':nth-of-type(' + index + ')';
    }
    return part;
  }

  // A selector that finds `target` and nothing else: ids and stable attributes first, then places.
  function selectorFor(target) {
    for (var withPlace = 0; withPlace < 2; withPlace++) {
      var parts = [];
      for (var el = target; el && el.nodeType === 1; el = el.parentElement) {
        var part = step(el, withPlace === 1);
        parts.unshift(part);
        var selector = parts.join(' > ');
        if (part.charAt(0) === '#' || el === document.documentElement) {
          if (unique(selector, target)) return selector;
          if (part.charAt(0) === '#') continue;
        }
        if (unique(selector, target) && withPlace === 1) return selector;
      }
    }
    return null;
  }

  function anchorFor(target, x, y) {
    var rect = target.getBoundingClientRect();
    return {
      selector: selectorFor(target),
      fx: rect.width > 0 ? (x - rect.left) / rect.width : 0,
      fy: rect.height > 0 ? (y - rect.top) / rect.height : 0,
      px: x + window.scrollX,
      py: y + window.scrollY,
      vw: window.innerWidth,
      vh: window.innerHeight
    };
  }

  // Where the pin of `anchor` is now, in the viewport, and whether its element was found.
  function locate(anchor) {
    var el = null;
    if (anchor.selector) {
      try {
        var found = document.querySelectorAll(anchor.selector);
        if (found.length === 1) el = found[0];
      } catch (e) { el = null; }
    }
    if (el) {
      var rect = el.getBoundingClientRect();
      if (rect.width > 0 || rect.height > 0)
        return { x: rect.left + anchor.fx * rect.width, y: rect.top + anchor.fy * rect.height, found: true };
    }
    // Gone from the page: where it was on the page, its width scaled to the window's as it is now.
    var scale = anchor.vw > 0 ? window.innerWidth / anchor.vw : 1;
    return { x: anchor.px * scale - window.scrollX, y: anchor.py - window.scrollY, found: false };
  }

  // ---- the pins -------------------------------------------------------------------------------

  function placePins() {
    frame = 0;
    var buttons = pins.children;
    for (var i = 0; i < buttons.length; i++) {
      var pin = buttons[i];
      var where = locate(pin.__anchor);
      pin.style.left = where.x + 'px';
      pin.style.top = where.y + 'px';
      pin.classList.toggle('lost', !where.found);
      pin.__found = where.found;
    }
    if (card && card.__pin) placeCard(card, card.__pin);
  }

  function schedulePlacing() {
    if (!frame) frame = requestAnimationFrame(placePins);
  }

  var observer = window.ResizeObserver ? new ResizeObserver(schedulePlacing) : null;

  // Pins follow the page's scrolling (its own scroll areas too), the window's size and the size
  // of the page: listened to only while there are pins to show.
  function followPage(on) {
    if (on === pinned) return;
    pinned = on;
    var how = { capture: true, passive: true };
    if (on) {
      window.addEventListener('scroll', schedulePlacing, how);
      window.addEventListener('resize', schedulePlacing, how);
      if (observer) observer.observe(document.documentElement);
    } else {
      window.removeEventListener('scroll', schedulePlacing, how);
      window.removeEventListener('resize', schedulePlacing, how);
      if (observer) observer.disconnect();
    }
  }

  function drawPins() {
    pins.textContent = '';
    var shown = remarks.slice();
    if (draft) shown.push(draft);
    shown.forEach(function (remark, index) {
      var pin = element('button', 'pin', String(index + 1));
      pin.type = 'button';
      if (remark.state === 'resolved') pin.classList.add('resolved');
      if (highlighted === remark.id) pin.classList.add('highlighted');
      pin.__anchor = remark.anchor;
      pin.__remark = remark;
      pin.title = remark === draft ? '新批注' : remark.text.slice(0, 80);
      pin.addEventListener('click', function (e) {
        e.stopPropagation();
        if (remark !== draft) openThread(remark.id);
      });
      pins.appendChild(pin);
    });
    followPage(shown.length > 0);
    placePins();
    reportFound();
  }

  // A pin whose element is no longer on the page (or found again) is told to the server once a
  // load, after the page has loaded, so that the designer's list says "页面已改".
  function reportFound() {
    if (document.readyState !== 'complete') return;
    var buttons = pins.children;
    for (var i = 0; i < buttons.length; i++) {
      var remark = buttons[i].__remark;
      if (remark === draft || !remark.anchor.selector) continue;
      var changed = !buttons[i].__found;
      if (changed !== remark.page_changed && reported[remark.id] !== changed) {
        reported[remark.id] = changed;
        post('/' + remark.id + '/page-changed', { page_changed: changed });
      }
    }
  }
  window.addEventListener('load', function () { setTimeout(function () { placePins(); reportFound(); }, 500); });

  // ---- talking to the server ------------------------------------------------------------------

  function post(path, body) {
    return fetch(API + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body)
    }).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (answer) {
        if (!response.ok) throw new Error(answer.error || ('批注未保存（' + response.status + '）'));
        return answer;
      });
    });
  }

  function refresh() {
    return fetch(API + '?page=' + encodeURIComponent(page), { credentials: 'same-origin' })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (answer) {
        if (!answer) return;
        // The server's spelling of this page, which its events name it by.
        if (answer.page) page = answer.page;
        remarks = answer.remarks || [];
        version = answer.version || 0;
        me = answer.me || null;
        loaded = true;
        showToggle();
        drawPins();
        if (opened !== null) openThread(opened, true);
        followFragment();
      })
      .catch(function () { /* the server is gone: what is shown stays */ });
  }

  // ---- cards: a thread, or the box for a new remark -------------------------------------------

  function closeCard() {
    if (card) card.remove();
    card = null;
    opened = null;
    if (draft) {
      draft = null;
      drawPins();
    }
  }

  function placeCard(box, pin) {
    // Beside the pin, never over it.
    var left = parseFloat(pin.style.left) + 34, top = parseFloat(pin.style.top) - 10;
    var width = 300, height = box.offsetHeight || 160;
    if (left + width > window.innerWidth - 8) left = Math.max(8, parseFloat(pin.style.left) - width - 8);
    if (top + height > window.innerHeight - 8) top = Math.max(8, window.innerHeight - height - 8);
    box.style.left = Math.max(8, left) + 'px';
    box.style.top = Math.max(8, top) + 'px';
  }

  function pinOf(remark) {
    var buttons = pins.children;
    for (var i = 0; i < buttons.length; i++) if (buttons[i].__remark === remark) return buttons[i];
    return null;
  }

  // A text box: Enter sends, Shift+Enter is a new line, Escape cancels. Enter that confirms an
  // input method's composition (Chinese, Japanese...) only confirms it.
  function textBox(placeholder, send) {
    var box = element('textarea');
    box.placeholder = placeholder;
    box.maxLength = LONGEST_TEXT;
    var composing = false;
    box.addEventListener('compositionstart', function () { composing = true; });
    box.addEventListener('compositionend', function () { setTimeout(function () { composing = false; }, 0); });
    box.addEventListener('keydown', function (e) {
      e.stopPropagation();
      if (e.key === 'Escape') {
        e.preventDefault();
        closeCard();
      } else if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !composing && e.keyCode !== 229) {
        e.preventDefault();
        send();
      }
    });
    // Keys typed here are ours, not the prototype's.
    ['keyup', 'keypress', 'input'].forEach(function (type) {
      box.addEventListener(type, function (e) { e.stopPropagation(); });
    });
    return box;
  }

  // On an open server a colleague types a name once; on a private one the server knows it.
  function nameField() {
    if (me) return null;
    var field = element('input');
    field.placeholder = '你的名字';
    field.maxLength = LONGEST_NAME;
    try { field.value = localStorage.getItem(NAME_KEY) || ''; } catch (e) { field.value = ''; }
    field.addEventListener('keydown', function (e) {
      e.stopPropagation();
      if (e.key === 'Escape') closeCard();
    });
    return field;
  }

  function nameFrom(field) {
    if (!field) return undefined;
    var name = field.value.trim();
    try { if (name) localStorage.setItem(NAME_KEY, name); } catch (e) { /* kept for this page only */ }
    return name;
  }

  function sender(box, field, errorLine, send) {
    return function () {
      var text = box.value.trim();
      if (!text) return;
      var name = nameFrom(field);
      if (field && !name) {
        errorLine.textContent = '请先写下你的名字';
        field.focus();
        return;
      }
      box.disabled = true;
      send(text, name).then(function () {
        closeCard();
        return refresh();
      }, function (failure) {
        box.disabled = false;
        errorLine.textContent = failure.message || '批注未保存';
      });
    };
  }

  function actions() {
    var row = element('div', 'actions');
    for (var i = 0; i < arguments.length; i++) row.appendChild(arguments[i]);
    return row;
  }

  function button(text, main, act) {
    var made = element('button', main ? 'main' : '', text);
    made.type = 'button';
    made.addEventListener('click', function (e) {
      e.stopPropagation();
      act();
    });
    return made;
  }

  function newCard() {
    if (card) card.remove();
    card = element('div', 'card');
    card.addEventListener('click', function (e) { e.stopPropagation(); });
    root.appendChild(card);
    return card;
  }

  function startDraft(target, x, y) {
    closeCard();
    draft = { id: null, anchor: anchorFor(target, x, y), text: '', state: 'open' };
    drawPins();
    var box = newCard();
    var field = nameField();
    var errorLine = element('div', 'error');
    var text = textBox('写下你的批注（Enter 发送，Shift+Enter 换行）', function () { send(); });
    var anchor = draft.anchor;
    var send = sender(text, field, errorLine, function (words, name) {
      return post('', { page: page, anchor: anchor, text: words, name: name });
    });
    if (field) box.appendChild(field);
    box.appendChild(text);
    box.appendChild(errorLine);
    box.appendChild(actions(button('取消', false, closeCard), button('发送', true, send)));
    box.__pin = pinOf(draft);
    placeCard(box, box.__pin);
    (field && !field.value ? field : text).focus();
  }

  function entry(author, kind, created, words) {
    var block = element('div', 'entry');
    var line = element('div');
    line.appendChild(element('span', kind === 'designer' ? 'who designer' : 'who', author));
    line.appendChild(element('span', 'when', timeText(created)));
    block.appendChild(line);
    block.appendChild(element('div', 'text', words));
    return block;
  }

  function openThread(id, keep) {
    var remark = remarks.filter(function (r) { return r.id === id; })[0];
    if (!remark) {
      if (!keep) closeCard();
      return;
    }
    var typed = keep && card && card.querySelector('textarea') ? card.querySelector('textarea').value : '';
    if (draft) { draft = null; drawPins(); }
    opened = id;
    var box = newCard();
    var badges = element('div');
    badges.appendChild(element('span', 'badge', remark.state === 'resolved' ? '已解决' : '待处理'));
    if (remark.version < version) badges.appendChild(element('span', 'badge warn', '旧版'));
    var pin = pinOf(remark);
    if (remark.page_changed || (pin && !pin.__found)) badges.appendChild(element('span', 'badge warn', '页面已改'));
    box.appendChild(badges);
    box.appendChild(entry(remark.author, remark.kind, remark.created, remark.text));
    remark.replies.forEach(function (reply) { box.appendChild(entry(reply.author, reply.kind, reply.created, reply.text)); });
    var field = nameField();
    var errorLine = element('div', 'error');
    var text = textBox('回复（Enter 发送）', function () { send(); });
    text.value = typed;
    var send = sender(text, field, errorLine, function (words, name) {
      return post('/' + id + '/replies', { text: words, name: name });
    });
    if (field) box.appendChild(field);
    box.appendChild(text);
    box.appendChild(errorLine);
    var flip = remark.state === 'resolved' ? '重新打开' : '解决';
    box.appendChild(actions(button('关闭', false, closeCard), button(flip, false, function () {
      post('/' + id + '/state', { state: remark.state === 'resolved' ? 'open' : 'resolved' })
        .then(refresh, function (failure) { errorLine.textContent = failure.message; });
    }), button('回复', true, send)));
    box.__pin = pin;
    if (pin) placeCard(box, pin);
  }

  // ---- comment mode ---------------------------------------------------------------------------

  // While it is on, a click (or a tap) anywhere on the page is ours: it places a pin, and the
  // prototype never hears of it. Off, nothing of the page's own is listened to.
  var SWALLOWED = ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'touchstart', 'touchend', 'dblclick', 'contextmenu'];
  function ours(e) { return e.composedPath && e.composedPath()[0] && host.contains(e.composedPath()[0]) || e.target === host; }
  function swallow(e) {
    if (ours(e)) return;
    e.stopImmediatePropagation();
    // Not for touches: the click that a tap becomes must still come.
    if (e.type === 'mousedown' || e.type === 'contextmenu' || e.type === 'dblclick') e.preventDefault();
  }
  function onClick(e) {
    if (ours(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    var target = e.composedPath ? e.composedPath()[0] : e.target;
    if (!target || target.nodeType !== 1) target = e.target;
    if (!target || target.nodeType !== 1 || target === document.documentElement) target = document.body || document.documentElement;
    startDraft(target, e.clientX, e.clientY);
  }
  function onKey(e) {
    if (e.key === 'Escape') {
      if (card) closeCard();
      else setCommenting(false);
    }
  }
  function setCommenting(on) {
    if (on === commenting) return;
    commenting = on;
    var how = { capture: true };
    if (on) {
      SWALLOWED.forEach(function (type) { window.addEventListener(type, swallow, how); });
      window.addEventListener('click', onClick, how);
      window.addEventListener('keydown', onKey, how);
      hint = element('div', 'hint', '点击页面上的任意位置留下批注 · Esc 退出');
      root.appendChild(hint);
    } else {
      SWALLOWED.forEach(function (type) { window.removeEventListener(type, swallow, how); });
      window.removeEventListener('click', onClick, how);
      window.removeEventListener('keydown', onKey, how);
      if (hint) hint.remove();
      hint = null;
      if (draft) closeCard();
    }
    showToggle();
  }
  toggle.addEventListener('click', function (e) {
    e.stopPropagation();
    setCommenting(!commenting);
  });

  // ---- a remark opened from the designer's list: #plorin-remark=ID ----------------------------

  function followFragment() {
    var match = /plorin-remark=(\d+)/.exec(location.hash);
    if (!match || !loaded) return;
    var id = Number(match[1]);
    if (highlighted === id) return;
    highlighted = id;
    drawPins();
    var remark = remarks.filter(function (r) { return r.id === id; })[0];
    if (!remark) return;
    var where = locate(remark.anchor);
    if (where.y < 0 || where.y > window.innerHeight || where.x < 0 || where.x > window.innerWidth)
      window.scrollBy(where.x - window.innerWidth / 2, where.y - window.innerHeight / 2);
    placePins();
    openThread(id);
  }
  window.addEventListener('hashchange', followFragment);

  // ---- start ----------------------------------------------------------------------------------

  document.documentElement.appendChild(host);
  showToggle();
  refresh();
  if (window.__plorinEvents) {
    window.__plorinEvents.on('remarks', function (which) {
      if (which === '*' || which === page) refresh();
    });
  }
})();
