// The product's log in a panel below the message line: asked for every 3 s while the panel is
// open, and kept at its end unless the user has scrolled up to read.
var LOG_REFRESH_MS = 3000;
var logTimer = null;
function logPanel() {
  return document.getElementById('log');
}
function logsOpen() {
  return !logPanel().hidden;
}
function loadLogs() {
  if (ended) {
    clearInterval(logTimer);
    return;
  }
  post('/api/logs').then(function (r) {
    if (ended || !logsOpen()) return;
    var p = logPanel();
    var atEnd = p.scrollTop + p.clientHeight >= p.scrollHeight - 4;
    var t = r.msg ? r.msg : r.text;
    p.className = r.msg ? 'log err' : 'log';
    if (p.textContent !== t) p.textContent = t;
    if (atEnd) p.scrollTop = p.scrollHeight;
  }, function () {});
}
function showLogs(open) {
  logPanel().hidden = !open;
  var b = document.getElementById('logs');
  if (b) b.setAttribute('aria-expanded', open ? 'true' : 'false');
  clearInterval(logTimer);
  logTimer = null;
  if (!open) return;
  loadLogs();
  logTimer = setInterval(loadLogs, LOG_REFRESH_MS);
}
function toggleLogs() {
  showLogs(!logsOpen());
}
