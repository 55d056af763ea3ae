/* Plorin Server: remarks pinned on this prototype's pages */
(function () {
  'use strict';
  if (window.__plorinReview || !document.documentElement) return;
  window.__plorinReview = 1;
  // A page shown in the compare view is there to be compared: nothing of ours on it to light up
  // as a change, unless it was opened there to show a remark.
  try {
    if (window.top !== window && window.top.location.pathname === '/.plorin/compare' && !/[?&]plorin-remark=/.test(location.search)) return;
  } catch (e) { /* another site around it */ }

  // The event hub comes with this script, inline or served before it.
  var events = window.__plorinEvents;
  var API = location.origin + '/.plorin/remarks';
  var NAME_KEY = 'plorin-review-name';
  var LONGEST_TEXT = 2000, LONGEST_NAME = 64, MOST_LOADS = 200;
  // In a player (a page of its own showing the prototype's pages in a frame), the frame that shows
  // at least this share of the window is the page being looked at.
  var PAGE_SHARE = 0.35;
  // Where none does (a player's panels take most of a phone's screen), the largest frame that
  // shows at least this share.
  var LEAST_PAGE_SHARE = 0.12;
  var page = location.pathname;
  var remarks = [], me = null, loaded = false;
  var commenting = false, draft = null, opened = null, highlighted = null;
  // Whether this document's pins show: not in a frame the player is not looking at, nor on the
  // player's own page while it shows one of the prototype's in a frame.
  var shown = false;
  var hub = null;
  var frame = 0, pinned = false, stale = true, reported = {};
  // Reloads of a new export, waiting for the box with text in it to be sent or cancelled.
  var waiting = [];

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
    // Pins move by transform alone, inside one fixed layer: scrolling past hundreds costs no layout.
    '.pin { position: absolute; left: 0; top: 0; width: 26px; height: 26px; margin: 0; border: 2px solid #fff; border-radius: 13px 13px 13px 0;' +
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
    '.then { font-size: 12px; color: #3d7ec4; }' +
    'textarea, input { width: 100%; margin: 4px 0; padding: 6px; border: 1px solid #a9cbee; border-radius: 4px; color: #1b2a3a; background: #fff; }' +
    'textarea { height: 64px; resize: vertical; }' +
    '.actions { display: flex; gap: 8px; justify-content: flex-end; }' +
    '.actions button { padding: 4px 12px; border: 1px solid #3d7ec4; border-radius: 4px; background: #fff; color: #3d7ec4; cursor: pointer; }' +
    '.actions button.main { background: #3d7ec4; color: #fff; }' +
    '.error { color: #c92a2a; }' +
    '.note { margin: 4px 0; padding: 4px 8px; border-radius: 4px; background: #fff3bf; font-size: 12px; }' +
    '.unplaced { position: fixed; right: 16px; bottom: 62px; height: 32px; padding: 0 12px; border: 0; border-radius: 16px;' +
    ' background: #fff3bf; color: #5c3c00; box-shadow: 0 2px 6px rgba(0,0,0,.25); cursor: pointer; }' +
    '.card.lost-list { right: 16px; bottom: 104px; left: auto; top: auto; }' +
    '.lost-entry { margin: 0 0 10px; padding: 0 0 8px; border-bottom: 1px solid #e3e8ee; }' +
    '.suggestion { position: fixed; outline: 3px dashed #e8590c; outline-offset: 2px; pointer-events: none; }' +
    '.suggestion .actions { position: absolute; left: 0; top: 100%; margin-top: 6px; padding: 6px; border-radius: 6px;' +
    ' background: #fff; box-shadow: 0 2px 8px rgba(0,0,0,.3); pointer-events: auto; white-space: nowrap; }' +
    '</style><div class="pins"></div>';
  var pins = root.querySelector('.pins');
  var card = null;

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
    var open = 0;
    for (var i = 0; i < remarks.length; i++) if (remarks[i].state === 'open') open++;
    return open;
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
      if (value && value.length < 80 && !/[\n\r\f\\]/.test(value)) {
        part += '[' + STABLE_ATTRIBUTES[i] + '="' + value.replace(/"/g, '\\"') + '"]';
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

  // An export's widgets have generated ids ("u574", not "u574_text"): a pin is kept by its widget,
  // which the server knows across re-exports, and stands where it was clicked within it. A page
  // written by hand keeps its own ids: the nearest element with one.
  var GENERATED_ID = /^[A-Za-z]{1,4}\d+$/;
  function widgetOf(target) {
    var named = null;
    for (var el = target; el && el.nodeType === 1 && el !== document.body && el !== document.documentElement; el = el.parentElement) {
      if (el.id && GENERATED_ID.test(el.id)) return el;
      if (el.id && !named && el.id.length <= 64 && !/[\s"'<>]/.test(el.id)) named = el;
    }
    return named;
  }

  function anchorFor(target, x, y) {
    var widget = widgetOf(target);
    if (widget) target = widget;
    var rect = target.getBoundingClientRect();
    return {
      gid: widget ? widget.id : null,
      selector: selectorFor(target),
      fx: rect.width > 0 ? (x - rect.left) / rect.width : 0,
      fy: rect.height > 0 ? (y - rect.top) / rect.height : 0,
      px: x + window.scrollX,
      py: y + window.scrollY,
      vw: window.innerWidth,
      vh: window.innerHeight
    };
  }

  // Where the server placed a remark's pin: on its widget (as it was, or changed), nowhere (its
  // widget gone), or, for a pin kept by where it was clicked, wherever its selector leads.
  function placeOf(remark) {
    return remark.place && remark.place.state ? remark.place.state : 'none';
  }
  function isLost(remark) { return placeOf(remark) === 'unplaced'; }

  // The element a remark's pin stands on, or nothing when the page no longer has exactly one.
  function resolve(remark) {
    var anchor = remark.anchor, state = placeOf(remark);
    if (state === 'attached' || state === 'changed') return document.getElementById(remark.place.gid);
    if (state === 'unplaced') return null;
    if (anchor.gid) return document.getElementById(anchor.gid);
    if (!anchor.selector) return null;
    try {
      var found = document.querySelectorAll(anchor.selector);
      return found.length === 1 ? found[0] : null;
    } catch (e) { return null; }
  }

  // Where the pin of `anchor` is now, in the viewport, and whether its element was found.
  function locate(anchor, el) {
    if (el && el.isConnected) {
      var rect = el.getBoundingClientRect();
      if (rect.width > 0 || rect.height > 0)
        return { x: rect.left + anchor.fx * rect.width, y: rect.top + anchor.fy * rect.height, found: true };
    }
    // Gone from the page: where it was on the page, its width scaled to the window's as it is now.
    var scale = anchor.vw > 0 ? window.innerWidth / anchor.vw : 1;
    return { x: anchor.px * scale - window.scrollX, y: anchor.py - window.scrollY, found: false };
  }

  // ---- the pins -------------------------------------------------------------------------------

  // All reads first, then all writes: one layout a frame, however many pins.
  function placePins() {
    frame = 0;
    var buttons = pins.children, places = [], i;
    if (stale) {
      for (i = 0; i < buttons.length; i++) buttons[i].__element = resolve(buttons[i].__remark);
      stale = false;
    }
    for (i = 0; i < buttons.length; i++) places.push(locate(buttons[i].__anchor, buttons[i].__element));
    for (i = 0; i < buttons.length; i++) {
      var pin = buttons[i], where = places[i];
      if (pin.__x !== where.x || pin.__y !== where.y)
        pin.style.transform = 'translate(' + where.x + 'px,' + (where.y - 26) + 'px)';
      pin.__x = where.x;
      pin.__y = where.y;
      if (pin.__found !== where.found) pin.classList.toggle('lost', !where.found);
      pin.__found = where.found;
    }
    if (card && card.__pin) placeCard(card, card.__pin);
  }

  function schedulePlacing() {
    if (!frame) frame = requestAnimationFrame(placePins);
  }

  // Anchors are looked for again only when the page's elements change, not on every frame.
  function pageChanged() {
    stale = true;
    schedulePlacing();
  }

  var observer = window.ResizeObserver ? new ResizeObserver(schedulePlacing) : null;
  var mutations = window.MutationObserver ? new MutationObserver(pageChanged) : null;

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
      if (mutations) mutations.observe(document.documentElement, { childList: true, subtree: true, attributes: true,
        attributeFilter: ['id'].concat(STABLE_ATTRIBUTES) });
    } else {
      window.removeEventListener('scroll', schedulePlacing, how);
      window.removeEventListener('resize', schedulePlacing, how);
      if (observer) observer.disconnect();
      if (mutations) mutations.disconnect();
    }
  }

  function drawPins() {
    pins.textContent = '';
    stale = true;
    var showing = shown ? remarks.filter(function (remark) { return !isLost(remark); }) : [];
    if (draft) showing.push(draft);
    showing.forEach(function (remark, index) {
      var pin = element('button', 'pin', String(index + 1));
      pin.type = 'button';
      if (remark.state === 'resolved') pin.classList.add('resolved');
      if (remark.id !== null && highlighted === remark.id) pin.classList.add('highlighted');
      pin.__anchor = remark.anchor;
      pin.__remark = remark;
      pin.title = remark === draft ? '新批注' : remark.text.slice(0, 80);
      pin.addEventListener('click', function (e) {
        e.stopPropagation();
        if (remark !== draft) openThread(remark.id);
      });
      pins.appendChild(pin);
    });
    followPage(showing.length > 0);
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
      if (remark === draft || !remark.anchor.selector || placeOf(remark) !== 'none') continue;
      var changed = !buttons[i].__found;
      if (changed !== remark.page_changed && reported[remark.id] === undefined) {
        reported[remark.id] = changed;
        post('/' + remark.id + '/page-changed', { page_changed: changed }).catch(function () { /* said again next load */ });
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
        me = answer.me || null;
        loaded = true;
        drawPins();
        if (opened !== null) openThread(opened, true);
        if (hub) hub.changed(view);
      })
      .catch(function () { /* the server is gone: what is shown stays */ });
  }

  // ---- cards: a thread, or the box for a new remark -------------------------------------------

  // Text typed and not yet sent: a new export waits for it.
  function busy() {
    var box = card && card.querySelector('textarea');
    return !!(box && box.value.trim());
  }

  function closeCard() {
    if (card) card.remove();
    card = null;
    opened = null;
    if (draft) {
      draft = null;
      drawPins();
    }
    var after = waiting;
    waiting = [];
    after.forEach(function (go) { setTimeout(go, 0); });
  }

  function noteWaiting() {
    if (!card || card.querySelector('.note')) return;
    card.insertBefore(element('div', 'note', '新的导出已就绪：发送或取消后页面会刷新'), card.firstChild);
  }

  function placeCard(box, pin) {
    // Beside the pin, never over it: to its right or left, or on a narrow screen below (or above) it.
    var x = pin.__x, y = pin.__y;
    var width = Math.min(300, window.innerWidth - 16), height = box.offsetHeight || 160;
    var left = x + 34, top = y - 10;
    if (left + width > window.innerWidth - 8) left = x - width - 8;
    if (left < 8) {
      left = Math.max(8, Math.min(x - width / 2, window.innerWidth - width - 8));
      top = y + height + 16 <= window.innerHeight || y - 26 - height - 8 < 8 ? y + 8 : y - 26 - height - 8;
    } else if (top + height > window.innerHeight - 8) {
      top = Math.max(8, window.innerHeight - height - 8);
    }
    box.style.width = width + 'px';
    box.style.left = left + 'px';
    box.style.top = Math.max(8, top) + 'px';
  }

  function pinOf(remark) {
    var buttons = pins.children;
    for (var i = 0; i < buttons.length; i++) if (buttons[i].__remark === remark) return buttons[i];
    return null;
  }

  // Keys typed in our boxes are ours alone: neither the page nor a player around it hears them,
  // whether it listens to key down, press or up (a player turns its page on "." or ","). They
  // are stopped where the window first sees them; what the box does with them is done here.
  // A key pressed in our box whose box went before the key came up (Enter sends, and the box
  // closes): the rest of it is ours too.
  var keysDown = {};
  function ownKey(e) {
    var which = e.code || e.key;
    if (e.target !== host) {
      if (e.type !== 'keydown' && keysDown[which]) {
        if (e.type === 'keyup') delete keysDown[which];
        e.stopImmediatePropagation();
      }
      return;
    }
    e.stopImmediatePropagation();
    if (e.type === 'keydown') keysDown[which] = 1;
    else if (e.type === 'keyup') delete keysDown[which];
    var focused = root.activeElement;
    if (e.type === 'keydown' && focused && focused.__onKey) focused.__onKey(e);
  }
  window.__plorinReviewKey = ownKey;
  ['keydown', 'keypress', 'keyup'].forEach(function (type) { window.addEventListener(type, ownKey, true); });

  // A text box: Enter sends, Shift+Enter is a new line, Escape cancels. Enter that confirms an
  // input method's composition (Chinese, Japanese...) only confirms it.
  function textBox(placeholder, send) {
    var box = element('textarea');
    box.placeholder = placeholder;
    box.maxLength = LONGEST_TEXT;
    var composing = false;
    box.addEventListener('compositionstart', function () { composing = true; });
    box.addEventListener('compositionend', function () { setTimeout(function () { composing = false; }, 0); });
    box.__onKey = function (e) {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeCard();
      } else if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !composing && e.keyCode !== 229) {
        e.preventDefault();
        send();
      }
    };
    box.addEventListener('input', function (e) { e.stopPropagation(); });
    return box;
  }

  // On an open server a colleague types a name once; on a private one the server knows it.
  function nameField() {
    if (me) return null;
    var field = element('input');
    field.placeholder = '你的名字';
    field.maxLength = LONGEST_NAME;
    try { field.value = localStorage.getItem(NAME_KEY) || ''; } catch (e) { field.value = ''; }
    field.__onKey = function (e) {
      if (e.key === 'Escape') closeCard();
    };
    field.addEventListener('input', function (e) { e.stopPropagation(); });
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
        box.value = '';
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
    if (waiting.length) noteWaiting();
    return card;
  }

  // Where the page is shown: the player around it, with its fragment (which names the page in
  // most players), so that the designer opens the remark where it was made.
  function shell() {
    try {
      if (window.top !== window) return window.top.location.pathname + window.top.location.hash;
    } catch (e) { /* another site's page around ours */ }
    return '';
  }

  function startDraft(target, x, y) {
    closeCard();
    draft = { id: null, anchor: anchorFor(target, x, y), text: '', state: 'open' };
    drawPins();
    var box = newCard();
    var field = nameField();
    var errorLine = element('div', 'error');
    var text = textBox('写下你的批注（Enter 发送，Shift+Enter 换行）', function () { send(); });
    var anchor = draft.anchor, where = shell(), loads = events.loaded().slice(0, MOST_LOADS);
    var send = sender(text, field, errorLine, function (words, name) {
      return post('', { page: page, anchor: anchor, text: words, name: name, shell: where, loads: loads });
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

  // Where versions are kept: the page as it was when the remark was made, with the pin, beside the
  // page as it is.
  function thenLink(into, remark) {
    if (!window.__plorinNoticeLoader) return;
    var then = element('a', 'then', '看当时的页面');
    then.href = location.origin + '/.plorin/compare?page=' + encodeURIComponent(events.decoded(page)) + '&remark=' + remark.id;
    then.target = '_blank';
    then.rel = 'noopener';
    into.appendChild(then);
  }

  // What the widget said when the remark was made.
  function wasLine(remark) {
    var print = remark.anchor.print || {};
    var was = print.text || print.label || '';
    return element('div', 'note', was ? '原来是：' + was : '原来的内容已不在');
  }

  function remarkOf(id) {
    for (var i = 0; i < remarks.length; i++) if (remarks[i].id === id) return remarks[i];
    return null;
  }

  function openThread(id, keep) {
    var remark = remarkOf(id);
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
    if (remark.old) {
      badges.appendChild(element('span', 'badge warn', '旧版 · 内容已改'));
      thenLink(badges, remark);
    }
    var pin = pinOf(remark);
    if (placeOf(remark) === 'none' && (remark.page_changed || (pin && !pin.__found))) badges.appendChild(element('span', 'badge warn', '页面已改'));
    box.appendChild(badges);
    if (remark.old) box.appendChild(wasLine(remark));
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

  // ---- remarks whose widget is gone -----------------------------------------------------------

  // A remark whose pin the next click in comment mode puts anew.
  var placingAgain = null;
  var suggestionBox = null;

  function lostRemarks() { return remarks.filter(isLost); }

  function hideSuggestion() {
    if (suggestionBox) suggestionBox.remove();
    suggestionBox = null;
  }

  function movePin(id, target, x, y) {
    return post('/' + id + '/anchor', { anchor: anchorFor(target, x, y) }).then(refresh, function (failure) {
      window.alert(failure.message || '批注未保存');
    });
  }

  // A look-alike the server found is shown, and taken only when a person says so.
  function showSuggestion(remark, suggested) {
    hideSuggestion();
    suggested.scrollIntoView({ block: 'center', inline: 'nearest' });
    var rect = suggested.getBoundingClientRect();
    suggestionBox = element('div', 'suggestion');
    suggestionBox.style.left = rect.left + 'px';
    suggestionBox.style.top = rect.top + 'px';
    suggestionBox.style.width = rect.width + 'px';
    suggestionBox.style.height = rect.height + 'px';
    var bar = actions(element('span', 'then', '可能是这里？'), button('放在这里', true, function () {
      hideSuggestion();
      var now = suggested.getBoundingClientRect();
      movePin(remark.id, suggested, now.left + now.width / 2, now.top + now.height / 2);
    }), button('不是', false, hideSuggestion));
    suggestionBox.appendChild(bar);
    root.appendChild(suggestionBox);
  }

  function placeAgain(id) {
    closeCard();
    placingAgain = id;
    if (hub) hub.start();
  }

  // The remarks whose widget a re-export took away: each with what it was on, to be pinned again
  // by a click, or on a look-alike the server offers.
  function showLost(focus) {
    var lost = lostRemarks();
    if (!lost.length) return;
    closeCard();
    var box = newCard();
    box.classList.add('lost-list');
    box.appendChild(element('div', 'who', '找不到原来的位置（' + lost.length + ' 条）'));
    lost.forEach(function (remark) {
      var block = element('div', 'lost-entry');
      block.appendChild(entry(remark.author, remark.kind, remark.created, remark.text));
      block.appendChild(wasLine(remark));
      var links = element('div');
      thenLink(links, remark);
      block.appendChild(links);
      var row = actions(button('重新放置', false, function () { placeAgain(remark.id); }));
      var suggested = remark.place.suggestion ? document.getElementById(remark.place.suggestion) : null;
      if (suggested) row.insertBefore(button('可能的位置', false, function () { closeCard(); showSuggestion(remark, suggested); }), row.firstChild);
      block.appendChild(row);
      box.appendChild(block);
      if (remark.id === focus) setTimeout(function () { block.scrollIntoView({ block: 'nearest' }); }, 0);
    });
    box.appendChild(actions(button('关闭', false, closeCard)));
  }

  // ---- comment mode ---------------------------------------------------------------------------

  // While it is on, a click (or a tap) anywhere on the page is ours: it places a pin, and the
  // prototype (and a player around it) never hears of it. Off, nothing of the page's own is
  // listened to.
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
    if (placingAgain !== null) {
      var id = placingAgain;
      placingAgain = null;
      if (hub) hub.stop();
      movePin(id, target, e.clientX, e.clientY);
      return;
    }
    startDraft(target, e.clientX, e.clientY);
  }
  function onKey(e) {
    if (e.key !== 'Escape') return;
    if (card) closeCard();
    else if (hub) hub.stop();
  }
  function setCommenting(on) {
    if (on === commenting) return;
    commenting = on;
    var how = { capture: true };
    if (on) {
      SWALLOWED.forEach(function (type) { window.addEventListener(type, swallow, how); });
      window.addEventListener('click', onClick, how);
      window.addEventListener('keydown', onKey, how);
    } else {
      SWALLOWED.forEach(function (type) { window.removeEventListener(type, swallow, how); });
      window.removeEventListener('click', onClick, how);
      window.removeEventListener('keydown', onKey, how);
      placingAgain = null;
      if (draft) closeCard();
    }
  }

  // ---- a remark named in the address ----------------------------------------------------------

  // Opens the remark at its pin, highlighted; false when this page has no such remark (yet).
  function follow(id) {
    if (!loaded) return false;
    var remark = remarkOf(id);
    if (!remark) return false;
    highlighted = id;
    drawPins();
    if (isLost(remark)) {
      showLost(id);
      return true;
    }
    var where = locate(remark.anchor, resolve(remark));
    if (where.y < 0 || where.y > window.innerHeight || where.x < 0 || where.x > window.innerWidth)
      window.scrollBy(where.x - window.innerWidth / 2, where.y - window.innerHeight / 2);
    placePins();
    openThread(id);
    return true;
  }

  // ---- this document as the one control sees it ----------------------------------------------

  // How much of the top window this document shows, and how deep in frames it is; nothing when
  // it is hidden.
  function placeInTop() {
    var left = 0, top = 0, right = window.innerWidth, bottom = window.innerHeight, depth = 0, win = window;
    try {
      while (win !== win.top) {
        var el = win.frameElement, parent = win.parent;
        if (!el) return null;
        var style = parent.getComputedStyle(el);
        if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return null;
        var r = el.getBoundingClientRect(), dx = r.left + el.clientLeft, dy = r.top + el.clientTop;
        left = Math.max(left + dx, r.left, 0);
        top = Math.max(top + dy, r.top, 0);
        right = Math.min(right + dx, r.right, parent.innerWidth);
        bottom = Math.min(bottom + dy, r.bottom, parent.innerHeight);
        if (right <= left || bottom <= top) return null;
        depth++;
        win = parent;
      }
    } catch (e) { return null; }
    return { area: (right - left) * (bottom - top), depth: depth };
  }

  var view = {
    count: openCount,
    lost: function () { return lostRemarks().length; },
    showLost: showLost,
    place: placeInTop,
    show: function (on) {
      if (on === shown) return;
      shown = on;
      if (!on) closeCard();
      drawPins();
    },
    setCommenting: setCommenting,
    follow: follow,
    attach: function (to) { hub = to; },
    loaded: function () { return loaded; }
  };

  // ---- the one control, in the top window -----------------------------------------------------

  // The button, its count and comment mode belong to the top window alone; the count is that of
  // the page being looked at: the top window's own, or, in a player, the page in its frame.
  function makeHub() {
    var toggle = element('button', 'toggle');
    toggle.type = 'button';
    root.appendChild(toggle);
    // The page's remarks whose widget a re-export took away, listed on request.
    var lostButton = element('button', 'unplaced');
    lostButton.type = 'button';
    lostButton.hidden = true;
    root.appendChild(lostButton);
    lostButton.addEventListener('click', function (e) {
      e.stopPropagation();
      active.showLost();
    });
    var views = [view], active = view, on = false, wanted = null, hint = null, relooking = 0;

    function wantedFromAddress() {
      var match = /plorin-remark=(\d+)/.exec(location.search + location.hash);
      wanted = match ? Number(match[1]) : null;
    }

    function showToggle() {
      toggle.textContent = on ? '退出批注（' + active.count() + '）' : '批注 ' + active.count();
      var lost = active.lost();
      lostButton.hidden = !lost || on;
      lostButton.textContent = lost ? lost + ' 条批注找不到原来的位置' : '';
      toggle.classList.toggle('on', on);
      toggle.title = on ? '点击页面上的任意位置留下批注（Esc 退出）' : '查看或添加批注';
    }

    function tryFollow() {
      if (wanted !== null && active.loaded() && active.follow(wanted)) wanted = null;
    }

    function choose() {
      relooking = 0;
      var best = view, bestDepth = 0, bestArea = 0, share = PAGE_SHARE * window.innerWidth * window.innerHeight;
      // In a player, the player's own panels belong to the player: its page shown in a frame is the
      // one commented on, even where a panel leaves it less of the screen (a phone).
      var largest = null, largestArea = 0;
      views = views.filter(function (candidate) {
        if (candidate === view) return true;
        try {
          var place = candidate.place();
          if (place && place.area > largestArea) {
            largest = candidate;
            largestArea = place.area;
          }
          if (place && place.area >= share && (place.depth > bestDepth || (place.depth === bestDepth && place.area > bestArea))) {
            best = candidate;
            bestDepth = place.depth;
            bestArea = place.area;
          }
          return true;
        } catch (e) { return false; } // its page is gone
      });
      if (best === view && largest && largestArea >= LEAST_PAGE_SHARE * window.innerWidth * window.innerHeight) best = largest;
      if (best !== active) {
        var was = active;
        active = best;
        try {
          was.setCommenting(false);
          was.show(false);
        } catch (e) { /* gone */ }
        active.show(true);
        if (on) active.setCommenting(true);
        tryFollow();
      }
      showToggle();
    }

    function escape(e) {
      if (e.key === 'Escape') setOn(false);
    }

    function setOn(value) {
      on = value;
      active.setCommenting(on);
      if (on) window.addEventListener('keydown', escape, true);
      else window.removeEventListener('keydown', escape, true);
      if (on && !hint) {
        hint = element('div', 'hint', '点击页面上的任意位置留下批注 · Esc 退出');
        root.appendChild(hint);
      } else if (!on && hint) {
        hint.remove();
        hint = null;
      }
      showToggle();
    }

    toggle.addEventListener('click', function (e) {
      e.stopPropagation();
      choose();
      setOn(!on);
    });
    window.addEventListener('resize', function () { api.relook(); }, { passive: true });
    window.addEventListener('hashchange', function () { wantedFromAddress(); tryFollow(); });

    var api = {
      join: function (other) {
        if (views.indexOf(other) >= 0) return;
        other.attach(api);
        views.push(other);
        choose();
      },
      leave: function (other) {
        views = views.filter(function (candidate) { return candidate !== other; });
        // The player turning its page: comment mode stays on for the page it turns to.
        if (active === other) {
          active = view;
          view.show(true);
          if (on) view.setCommenting(true);
        }
        choose();
      },
      changed: function (which) {
        if (which !== active) return;
        tryFollow();
        showToggle();
      },
      relook: function () {
        if (!relooking) relooking = requestAnimationFrame(choose);
      },
      start: function () { choose(); setOn(true); },
      stop: function () { setOn(false); }
    };
    wantedFromAddress();
    view.attach(api);
    view.show(true);
    showToggle();
    return api;
  }

  // Frames already there when the top window's script comes join it; later ones join by themselves.
  function eachFrame(win, visit) {
    for (var i = 0; i < win.frames.length; i++) {
      try {
        visit(win.frames[i]);
        eachFrame(win.frames[i], visit);
      } catch (e) { /* another site's frame */ }
    }
  }

  function topWindow() {
    try {
      var top = window.top;
      void top.document; // throws for another site's page around ours
      return top;
    } catch (e) { return null; }
  }

  function standAlone() {
    if (hub) return;
    window.__plorinReviewHub = makeHub();
  }

  // ---- start ----------------------------------------------------------------------------------

  document.documentElement.appendChild(host);
  var top = topWindow();
  if (!top || top === window) {
    window.__plorinReviewHub = makeHub();
    eachFrame(window, function (win) { if (win.__plorinReviewView) window.__plorinReviewHub.join(win.__plorinReviewView); });
  } else {
    window.__plorinReviewView = view;
    if (top.__plorinReviewHub) top.__plorinReviewHub.join(view);
    else if (!top.__plorinReview && !top.__plorinReviewLoader) {
      // The top window may not have come to its script yet; if it has none once loaded, this page
      // is reviewed on its own.
      var decide = function () { if (!hub && !top.__plorinReviewHub) standAlone(); };
      if (top.document.readyState === 'complete') decide();
      else top.addEventListener('load', function () { setTimeout(decide, 0); });
    }
    window.addEventListener('resize', function () { if (hub) hub.relook(); }, { passive: true });
    window.addEventListener('pagehide', function () { if (hub) hub.leave(view); });
  }
  refresh();

  // A new export waits for a box with text in it: live reload asks before it reloads.
  window.__plorinHold = {
    busy: busy,
    whenFree: function (go) {
      waiting.push(go);
      noteWaiting();
    }
  };

  // One remark of a page changed: only that one is read again, so that a new remark costs an open
  // page about its own size, however many the page has. The designer's word from the window
  // ("*") has every page read its list again.
  function refreshOne(id) {
    return fetch(API + '/' + id, { credentials: 'same-origin' })
      .then(function (response) {
        if (response.status === 404) return { gone: true };
        return response.ok ? response.json() : null;
      })
      .then(function (found) {
        if (!found) return;
        var kept = remarks.filter(function (r) { return r.id !== id; });
        if (!found.gone) {
          kept.push(found);
          kept.sort(function (a, b) { return a.id - b.id; });
        }
        remarks = kept;
        drawPins();
        if (opened === id) openThread(id, true);
        if (hub) hub.changed(view);
      })
      .catch(function () { /* the server is gone: what is shown stays */ });
  }

  events.on('remarks', function (data) {
    var told = null;
    try { told = JSON.parse(data); } catch (e) { told = null; }
    if (told && typeof told === 'object') {
      if (told.page === page && loaded) refreshOne(told.id);
    } else if (data === '*' || data === page) {
      refresh();
    }
  });
})();
