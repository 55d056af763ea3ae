/* Plorin Server: reloads what a new export changed */
(function () {
  if (window.__plorinLiveReload) return;
  window.__plorinLiveReload = 1;
  // Pages with hundreds of images would otherwise forget what they loaded after the first 250.
  try { performance.setResourceTimingBufferSize(5000); } catch (e) { /* an older browser */ }

  function decoded(path) {
    try { return decodeURIComponent(path); } catch (e) { return path; }
  }

  // What this document loaded from its own server: itself, and every style, script and image.
  // A frame's page is the frame's own business.
  function loaded() {
    var paths = [decoded(location.pathname)];
    var entries = window.performance && performance.getEntriesByType ? performance.getEntriesByType('resource') : [];
    for (var i = 0; i < entries.length; i++) {
      if (entries[i].initiatorType === 'iframe' || entries[i].initiatorType === 'frame') continue;
      try {
        var url = new URL(entries[i].name);
        if (url.origin === location.origin) paths.push(decoded(url.pathname));
      } catch (e) { /* not an address */ }
    }
    return paths;
  }

  // Whether a change at `changed` (a file, or a folder and all below it) touches `path`; a
  // folder's own address shows its index page or its listing.
  function touches(changed, path) {
    if (path === changed || path.indexOf(changed + '/') === 0) return true;
    return path.charAt(path.length - 1) === '/' && changed.indexOf(path) === 0 && changed.indexOf('/', path.length) < 0;
  }

  function needed(change) {
    if (change.paths === '*') return true;
    var mine = loaded();
    for (var i = 0; i < change.paths.length; i++)
      for (var k = 0; k < mine.length; k++)
        if (touches(change.paths[i], mine[k])) return true;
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

  window.__plorinEvents.on('reload', function (data) {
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
