// The product's log in a panel below the message line: asked for again 3 s after each answer
// while the panel is open, and kept at its end unless the user has scrolled up to read. One
// request at a time: a slow log must not take the browser's few connections from the polls.
// After a version failed to start and was put back, its last lines follow the log under a
// heading of their own, until the next action begins.
var Logs = (function () {
  // Uses Poll.
  var post = Poll.post;
  var ended = Poll.ended;
  var LOG_REFRESH_MS = 3000;
  var logTimer = null;
  var logAsking = false;
  function logPanel() {
    return document.getElementById('log');
  }
  function logsOpen() {
    return !logPanel().hidden;
  }
  // What the panel shows, to redraw it only when that changes.
  var shown = null;
  function showLog(r) {
    var p = logPanel();
    var atEnd = p.scrollTop + p.clientHeight >= p.scrollHeight - 4;
    var t = r.msg ? r.msg : r.text;
    var kept = r.kept && typeof r.kept.text === 'string' ? r.kept : null;
    var now = JSON.stringify([t, kept && kept.version, kept && kept.text]);
    p.className = r.msg ? 'log err' : 'log';
    if (now !== shown) {
      shown = now;
      p.textContent = t;
      if (kept) {
        var head = document.createElement('span');
        head.className = 'logh';
        head.textContent = 'Version ' + kept.version + ' before it was put back:';
        var lines = document.createElement('span');
        lines.className = 'kept';
        lines.textContent = kept.text;
        p.appendChild(head);
        p.appendChild(lines);
      }
    }
    if (atEnd) p.scrollTop = p.scrollHeight;
  }
  function loadLogs() {
    logTimer = null;
    if (ended() || !logsOpen() || logAsking) return;
    logAsking = true;
    var next = function () {
      logAsking = false;
      if (!ended() && logsOpen() && logTimer === null) {
        logTimer = setTimeout(loadLogs, LOG_REFRESH_MS);
      }
    };
    post('/api/logs')
      .then(function (r) {
        if (!ended() && logsOpen()) showLog(r);
      })
      .then(next, next);
  }
  function showLogs(open) {
    logPanel().hidden = !open;
    var b = document.getElementById('logs');
    if (b) b.setAttribute('aria-expanded', open ? 'true' : 'false');
    clearTimeout(logTimer);
    logTimer = null;
    // With an answer still on its way, that answer brings the next request.
    if (open) loadLogs();
  }
  function toggleLogs() {
    showLogs(!logsOpen());
  }
  return {show: showLogs, toggle: toggleLogs};
})();
