function setdot(id, ok) {
  document.getElementById(id).className = ok ? 'dot ok' : 'dot warn';
}
function msg(t, c) {
  var m = document.getElementById('m');
  m.textContent = t;
  m.className = c ? 'msg ' + c : 'msg';
}
var NOT_INSTALLED = 'Install Docker Desktop. This page checks again every few seconds.';
var NOT_RUNNING = 'Start Docker Desktop. This page checks again every few seconds.';
var recheck = null;
function prereqResult(j) {
  var r = JSON.parse(j);
  setdot('d1', r.docker);
  setdot('d2', r.images);
  document.getElementById('v1').textContent =
    r.docker ? 'ready' : r.tool ? 'not running' : 'not installed';
  document.getElementById('v2').textContent = r.images ? 'found' : 'missing';
  document.getElementById('go').disabled = !(r.docker && r.images);
  var m = document.getElementById('m');
  if (!r.docker) {
    msg(r.tool ? NOT_RUNNING : NOT_INSTALLED, 'err');
  } else if (m.textContent === NOT_RUNNING || m.textContent === NOT_INSTALLED) {
    msg('', '');
  }
  // Docker being started or an archive being copied in shows up without a reload.
  clearTimeout(recheck);
  recheck = null;
  if (!(r.docker && r.images)) {
    recheck = setTimeout(function () {
      post('/api/check_prereqs');
    }, 5000);
  }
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
