/* Plorin Server: reloads what a new export changed */
(function () {
  if (window.__plorinLiveReload) return;
  window.__plorinLiveReload = 1;
  var events = window.__plorinEvents;

  // This document itself, and everything it loaded from its own server.
  function loaded() {
    return [events.decoded(location.pathname)].concat(events.loaded());
  }

  // Whether a change touches what this document loaded: a file itself, or a folder above it (the
  // folder an export made anew); a folder's own address shows its index page or its listing,
  // which anything directly in it changes. Asked of a set, so that thousands of changed files
  // and hundreds of loaded ones cost one look each.
  function needed(change) {
    if (change.paths === '*') return true;
    var changed = {};
    change.paths.forEach(function (path) { changed[path] = 1; });
    var mine = loaded();
    for (var i = 0; i < mine.length; i++) {
      var path = mine[i];
      for (var at = path.length; at > 0; at = path.lastIndexOf('/', at - 1))
        if (changed[path.slice(0, at)]) return true;
      if (path.charAt(path.length - 1) === '/')
        for (var other in changed)
          if (other.indexOf(path) === 0 && other.indexOf('/', path.length) < 0) return true;
    }
    return false;
  }
  window.__plorinNeedsReload = needed;

  // Boxes with text in them, here and in every frame below: the reload waits for them.
  function holding(win, found) {
    try {
      if (win.__plorinHold && win.__plorinHold.busy()) found.push(win.__plorinHold);
      for (var i = 0; i < win.frames.length; i++) holding(win.frames[i], found);
    } catch (e) { /* another site's frame */ }
    return found;
  }

  var pending = false;
  function reloadWhenFree() {
    var held = holding(window, []);
    if (!held.length) {
      location.reload();
      return;
    }
    if (pending) return;
    pending = true;
    held.forEach(function (hold) {
      hold.whenFree(function () {
        pending = false;
        reloadWhenFree();
      });
    });
  }

  events.on('reload', function (data) {
    var change;
    try { change = JSON.parse(data); } catch (e) { change = null; }
    if (!change || (change.paths !== '*' && !Array.isArray(change.paths))) change = { paths: '*' };
    if (!needed(change)) return;
    // The outermost page that needs it reloads, and with it the frames inside: each page loads
    // once a change, and a player keeps its place.
    for (var win = window; win !== window.top;) {
      win = win.parent;
      try {
        if (win.__plorinNeedsReload && win.__plorinNeedsReload(change)) return;
      } catch (e) { break; }
    }
    reloadWhenFree();
  });
})();
