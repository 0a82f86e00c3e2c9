// The poll loop of either page: it hands each event to the page's own object, by the event's name.
var Poll = (function () {
  // Uses Message, and pollFrom from the server.
  var msg = Message.show;
  // Where the page starts reading events: given by the server ahead of this script.
  var since = pollFrom;
  // The sequence number of the event being delivered.
  var eventSeq = 0;
  // After this many failed polls in a row the control app is taken to have ended.
  var POLL_FAILURES_ENDED = 3;
  var ENDED_TEXT = 'The control app has closed. Start it again to continue.';
  var pollFailures = 0;
  var ended = false;
  // The control app's events by name (web.h declares the same names), each taken by the page
  // object's function of that name when it has one. An event of any other name is ignored.
  var EVENTS = ['prereqResult', 'progress', 'installed', 'failed', 'updated', 'states', 'backedUp', 'restored',
    'stepFailed', 'putBack'];
  // The page's own object, given by its script; its pageEnded is called when the app has ended.
  var page = {};
  function deliver(e) {
    if (EVENTS.indexOf(e.fn) >= 0 && typeof page[e.fn] === 'function') page[e.fn](e.arg);
  }
  // The polls come from a dedicated worker: Chromium slows the timers of a hidden page (a
  // minimised window) to one a minute, and the app would take such a page as closed, but not a
  // worker's. Its answers come back as messages, which are not slowed.
  var POLL_INTERVAL_MS = 1000;
  var poller = null;
  function pollWorker(origin, interval, from) {
    var since = from;
    function poll() {
      var sent = since;
      fetch(origin + '/api/poll?since=' + sent)
        .then(function (r) { return r.json(); })
        .then(
          function (d) {
            postMessage({ok: true, answer: d, since: sent});
            // Polls overlap when one takes longer than the interval, and may answer out of
            // order: an answer to an older cursor never takes it back.
            if (sent === since || d.next > since) since = d.next;
          },
          function () { postMessage({ok: false}); }
        );
      setTimeout(poll, interval);
    }
    poll();
  }
  function pollAnswered(m) {
    if (ended) return;
    if (!m.ok) {
      pollFailures += 1;
      if (pollFailures >= POLL_FAILURES_ENDED) appEnded();
      return;
    }
    pollFailures = 0;
    var d = m.answer;
    // A malformed answer or a failing handler drops the rest of this answer, and nothing more.
    try {
      var first = d.next - d.events.length;
      // The answer to a poll sent before the last answer came (polls overlap when one takes
      // longer than the interval) carries events delivered already: each is delivered once, and
      // the cursor does not go back. The answer to the latest poll sets it, whatever it says.
      var delivered = m.since === since ? first : since;
      if (m.since === since || d.next > since) since = d.next;
      d.events.forEach(function (e, i) {
        if (first + i < delivered) return;
        eventSeq = first + i;
        deliver(e);
      });
    } catch (e) {}
  }
  // Where no worker can start, the page polls on its own timers.
  function pollHere() {
    if (ended) return;
    var sent = since;
    fetch('/api/poll?since=' + sent)
      .then(function (r) { return r.json(); })
      .then(
        function (d) { pollAnswered({ok: true, answer: d, since: sent}); },
        function () { pollAnswered({ok: false}); }
      )
      .catch(function () {});
    setTimeout(pollHere, POLL_INTERVAL_MS);
  }
  function startPolling() {
    try {
      var source = '(' + pollWorker + ')(' + JSON.stringify(location.origin) + ', ' +
          POLL_INTERVAL_MS + ', ' + since + ');';
      poller = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
      poller.onmessage = function (e) { pollAnswered(e.data); };
      poller.onerror = function () {
        poller.terminate();
        poller = null;
        pollHere();
      };
    } catch (e) {
      poller = null;
      pollHere();
    }
  }
  // The server is gone: say so, and leave nothing on the page that would talk to it.
  function appEnded() {
    if (ended) return;
    ended = true;
    if (poller) poller.terminate();
    msg(ENDED_TEXT, 'err');
    document.querySelectorAll('button').forEach(function (b) {
      b.disabled = true;
    });
    if (typeof page.pageEnded === 'function') page.pageEnded();
  }
  function post(u, b) {
    return fetch(u, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(b === undefined ? {} : b)
    }).then(function (r) { return r.json(); });
  }
  startPolling();
  return {
    post: post,
    ended: function () { return ended; },
    eventSeq: function () { return eventSeq; },
    // Where each poll's answer goes, {ok, answer, since}, from the worker or from pollHere.
    answered: pollAnswered,
    deliverTo: function (p) { page = p; }
  };
})();
