/* Plorin Server: reloads this page when the shared folder changes */
(function () {
  if (window.__plorinLiveReload) return;
  window.__plorinLiveReload = 1;
  window.__plorinEvents.on('reload', function () { location.reload(); });
})();
