var since = 0;
// The sequence number of the event being delivered.
var eventSeq = 0;
function poll() {
  fetch('/api/poll?since=' + since)
    .then(function (r) { return r.json(); })
    .then(function (d) {
      since = d.next;
      var first = d.next - d.events.length;
      d.events.forEach(function (e, i) {
        eventSeq = first + i;
        var f = window[e.fn];
        if (typeof f === 'function') f(e.arg);
      });
    })
    .catch(function () {});
  setTimeout(poll, 1000);
}
function post(u, b) {
  return fetch(u, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(b === undefined ? {} : b)
  }).then(function (r) { return r.json(); });
}
poll();
