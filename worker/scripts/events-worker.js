/* Plorin Server: the shared worker through which every tab of a server's pages hears its events */
var ports = [], stream = null, failures = 0;
function tell(message) {
  ports.forEach(function (port) { port.postMessage(message); });
}
function listen() {
  failures = 0;
  stream = new EventSource(location.origin + '/.plorin/events');
  PLORIN_EVENT_TYPES.forEach(function (type) {
    stream.addEventListener(type, function (e) { tell({ type: type, data: e.data }); });
  });
  stream.addEventListener('stop', function () { stream.close(); });
  stream.onopen = function () { failures = 0; };
  stream.onerror = function () { if (stream.readyState === 2 || ++failures > 10) stream.close(); };
}
onconnect = function (e) {
  var port = e.ports[0];
  ports.push(port);
  // A page that goes says so; pages that reload connect anew.
  port.onmessage = function (m) {
    if (m.data === 'gone') ports = ports.filter(function (other) { return other !== port; });
    else if (m.data === 'back' && ports.indexOf(port) < 0) ports.push(port);
  };
  // Pages that went without reloading leave their ports behind: the newest few hundred are kept.
  if (ports.length > 200) ports.shift();
  if (!stream || stream.readyState === 2) listen();
};
