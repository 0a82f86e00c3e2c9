function setdot(id, ok) {
  document.getElementById(id).className = ok ? 'dot ok' : 'dot warn';
}
function msg(t, c) {
  var m = document.getElementById('m');
  m.textContent = t;
  m.className = c ? 'msg ' + c : 'msg';
}
function prereqResult(j) {
  var r = JSON.parse(j);
  setdot('d1', r.docker);
  setdot('d2', r.images);
  document.getElementById('v1').textContent = r.docker ? 'ready' : 'not running';
  document.getElementById('v2').textContent = r.images ? 'found' : 'missing';
  document.getElementById('go').disabled = !(r.docker && r.images);
  if (!r.docker) msg('Start Docker Desktop, then reopen this app.', 'err');
}
function progress(t) {
  msg(t, '');
}
function installed() {
  // An installation that ended before this page was served is old news: acting on it again
  // would reload the page over and over.
  if (eventSeq < servedAtEvent) return;
  msg('Done. Opening...', 'ok');
  post('/api/finish').then(function () {
    location.reload();
  });
}
function failed(t) {
  msg(t, 'err');
  document.getElementById('go').disabled = false;
}
function start() {
  document.getElementById('go').disabled = true;
  msg('Working...', '');
  post('/api/install');
}
post('/api/check_prereqs');
