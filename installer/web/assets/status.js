function msg(t, c) {
  var m = document.getElementById('m');
  m.textContent = t;
  m.className = c ? 'msg ' + c : 'msg';
}
function dot(id, cls) {
  document.getElementById(id).className = 'dot ' + cls;
}
function text(id, t) {
  document.getElementById(id).textContent = t;
}
function refresh() {
  post('/api/get_states').then(function (s) {
    var st = s.state;
    if (st === 'stopped') {
      dot('dd', 'off');
      text('vd', 'not running or stopped');
    } else {
      dot('dd', 'ok');
      text('vd', 'running');
    }
    dot('dc', st === 'running' ? 'ok' : st === 'starting' ? 'warn' : 'off');
    text('vc', st);
    text('u', s.url);
  });
}
function act(w) {
  msg('Working...', '');
  post('/api/' + w).then(function (r) {
    msg(r.msg, r.msg ? 'err' : '');
    refresh();
  });
}
refresh();
setInterval(refresh, 3000);
