/* Plorin Server: the shared worker through which every tab of a server's pages hears its events */
var ports = [], stream = null, failures = 0;
function tell(message) {
  ports.forEach(function (port) { port.postMessage(message); });
  // Tabs that reload connect anew.
  if (message.type === 'reload') ports = [];
}
function listen() {
  failures = 0;
  stream = new EventSource(location.origin + '/.plorin/events');
  ['reload', 'remarks'].forEach(function (type) {
    stream.addEventListener(type, function (e) { tell({ type: type, data: e.data }); });
  });
  stream.addEventListener('stop', function () { stream.close(); });
  stream.onopen = function () { failures = 0; };
  stream.onerror = function () { if (stream.readyState === 2 || ++failures > 10) stream.close(); };
}
onconnect = function (e) {
  ports.push(e.ports[0]);
  // Pages that went without reloading leave their ports behind: the newest few hundred are kept.
  if (ports.length > 200) ports.shift();
  if (!stream || stream.readyState === 2) listen();
};
