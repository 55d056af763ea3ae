/* Plorin Server: one event stream per browser for the server's additions to its pages */
(function () {
  if (window.__plorinEvents) return;
  var handlers = {}, started = false;
  function deliver(type, data) {
    (handlers[type] || []).forEach(function (handle) {
      try { handle(data); } catch (e) { /* one addition's fault is not another's */ }
    });
  }
  // Through the shared worker where the browser has one: a browser holds at most six connections
  // to a server, and a stream per tab would leave the seventh tab waiting. Addresses are made from
  // the page's origin, so that a <base href> elsewhere does not send them to another server.
  function start() {
    if (started) return;
    started = true;
    if (window.SharedWorker) {
      try {
        var worker = new SharedWorker(location.origin + '/.plorin/events-worker.js');
        worker.port.onmessage = function (e) { deliver(e.data.type, e.data.data); };
        worker.port.start();
        window.addEventListener('pagehide', function () { worker.port.postMessage('gone'); });
        window.addEventListener('pageshow', function (e) { if (e.persisted) worker.port.postMessage('back'); });
        return;
      } catch (e) { /* a page that may not start one listens by itself */ }
    }
    // A bounded number of reconnections (about half a minute), so that a page whose server was
    // stopped goes quiet; a stream the server ended ("stop", or an HTTP error) is not retried.
    var failures = 0, stream = new EventSource(location.origin + '/.plorin/events');
    PLORIN_EVENT_TYPES.forEach(function (type) {
      stream.addEventListener(type, function (e) { deliver(type, e.data); });
    });
    stream.addEventListener('stop', function () { stream.close(); });
    stream.onopen = function () { failures = 0; };
    stream.onerror = function () { if (stream.readyState === 2 || ++failures > 10) stream.close(); };
  }
  // Pages with hundreds of images would otherwise forget what they loaded after the first 250.
  try { performance.setResourceTimingBufferSize(5000); } catch (e) { /* an older browser */ }

  function decoded(path) {
    try { return decodeURIComponent(path); } catch (e) { return path; }
  }

  // What this document loaded from its own server (styles, scripts, images), as paths named as
  // the files are: live reload reloads a page when one of them changes, and a remark turns old.
  // A frame's page is the frame's own business, and the server's own scripts are no export's.
  function loaded() {
    var seen = {}, paths = [];
    var entries = window.performance && performance.getEntriesByType ? performance.getEntriesByType('resource') : [];
    for (var i = 0; i < entries.length; i++) {
      if (entries[i].initiatorType === 'iframe' || entries[i].initiatorType === 'frame') continue;
      var url;
      try { url = new URL(entries[i].name); } catch (e) { continue; }
      if (url.origin !== location.origin || url.pathname.indexOf('/.plorin/') === 0 || seen[url.pathname]) continue;
      seen[url.pathname] = 1;
      paths.push(decoded(url.pathname));
    }
    return paths;
  }

  window.__plorinEvents = {
    on: function (type, handle) {
      (handlers[type] = handlers[type] || []).push(handle);
      start();
    },
    loaded: loaded,
    decoded: decoded
  };
})();
