var since = 0;
// The sequence number of the event being delivered.
var eventSeq = 0;
// After this many failed polls in a row the control app is taken to have ended.
var POLL_FAILURES_ENDED = 3;
var ENDED_TEXT = 'The control app has closed. Start it again to continue.';
var pollFailures = 0;
var ended = false;
// The control app's events by name (web.h declares the same names), each with the page function
// it calls; the set-up page's script defines them, the status page has none. An event of any
// other name is ignored.
var EVENT_HANDLERS = {
  prereqResult: function (a) { if (typeof prereqResult === 'function') prereqResult(a); },
  progress: function (a) { if (typeof progress === 'function') progress(a); },
  installed: function (a) { if (typeof installed === 'function') installed(a); },
  failed: function (a) { if (typeof failed === 'function') failed(a); }
};
function poll() {
  if (ended) return;
  fetch('/api/poll?since=' + since)
    .then(function (r) { return r.json(); })
    .then(
      function (d) {
        pollFailures = 0;
        if (ended) return;
        since = d.next;
        var first = d.next - d.events.length;
        d.events.forEach(function (e, i) {
          eventSeq = first + i;
          if (Object.prototype.hasOwnProperty.call(EVENT_HANDLERS, e.fn)) {
            EVENT_HANDLERS[e.fn](e.arg);
          }
        });
      },
      function () {
        pollFailures += 1;
        if (pollFailures >= POLL_FAILURES_ENDED) appEnded();
      }
    )
    .catch(function () {});
  setTimeout(poll, 1000);
}
// The server is gone: say so, and leave nothing on the page that would talk to it.
function appEnded() {
  if (ended) return;
  ended = true;
  msg(ENDED_TEXT, 'err');
  document.querySelectorAll('button').forEach(function (b) {
    b.disabled = true;
  });
  if (typeof pageEnded === 'function') pageEnded();
}
function post(u, b) {
  return fetch(u, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(b === undefined ? {} : b)
  }).then(function (r) { return r.json(); });
}
poll();
