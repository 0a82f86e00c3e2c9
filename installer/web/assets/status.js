// The status page: the engine's and the container's rows, the version that runs, the actions,
// and an update's events.
var Status = (function () {
  // Uses Message, Poll, Steps, Logs, Engine, Confirm and Backups.
  var msg = Message.show;
  var post = Poll.post;
  var ended = Poll.ended;
  function dot(id, cls) {
    document.getElementById(id).className = 'dot ' + cls;
  }
  function text(id, t) {
    var e = document.getElementById(id);
    if (e.textContent !== t) e.textContent = t;
  }
  function show(id, on) {
    var e = document.getElementById(id);
    if (e.hidden === on) e.hidden = !on;
  }
  // Answers may overtake one another: one asked before the latest shown is dropped.
  var statesAsked = 0;
  var statesShown = 0;
  // The list of backups is asked for again when the snapshot's number for it changes.
  var backupsShown;
  function refresh() {
    if (ended()) return;
    var asked = ++statesAsked;
    post('/api/get_states').then(function (s) {
      if (ended() || asked < statesShown) return;
      statesShown = asked;
      var up = s.engine === 'running';
      dot('dd', up ? 'ok' : s.engine === 'starting' ? 'warn' : 'off');
      text('vd', up ? 'running' : Engine.texts(s.engine).row);
      // Without the engine nothing can tell what the container does.
      var st = up ? s.state : 'unknown';
      dot('dc', st === 'running' ? 'ok' : st === 'starting' || st === 'unhealthy' ? 'warn' : 'off');
      text('vc', st);
      engineIs(up ? 'running' : s.engine);
      text('u', s.url);
      var u = s.update || {};
      // The version that runs, as the installation or the last update recorded it.
      if (typeof u.running_version === 'string' && u.running_version) text('ver', u.running_version);
      showUpdate(u);
      showWayBack(s.previous === true, s.way_back && typeof s.way_back.line === 'string' ? s.way_back.line : '');
      if (s.backups !== backupsShown) {
        backupsShown = s.backups;
        Backups.load();
      }
    }, function () {
      // The rows keep their last values; the poll loop tells when the app has ended.
    });
  }
  // While the folder holds a newer version than the container runs, its line and the Update
  // button show, and Update takes Open's place as the primary button.
  function showUpdate(u) {
    var on = u.available === true;
    var line = document.getElementById('uline');
    var t = '';
    if (on) {
      var id = typeof u.running_image === 'string' ? u.running_image.replace(/^sha256:/, '') : '';
      t = 'Version ' + u.version + ' is in this folder. ' +
        (id ? 'The container runs an older image (' + id.slice(0, 12) + ').'
            : 'The container does not run it yet.');
    }
    if (line.textContent !== t) line.textContent = t;
    line.hidden = !on;
    document.getElementById('update').hidden = !on;
    document.getElementById('open').className = on ? '' : 'primary';
  }
  // While a way back exists, Go back and its line (what it goes back to) show; it runs when
  // pressed again within 10 s.
  var wayBackLine = '';
  function showWayBack(on, line) {
    wayBackLine = line;
    if (!on) Confirm.cancel('rollback');
    show('rollback', on);
    text('rline', line);
    show('rline', on && line !== '');
  }
  function showGoBack() {
    var b = document.getElementById('rollback');
    var on = Confirm.waits('rollback');
    text('rollback', on ? 'Go back (press again)' : 'Go back');
    b.className = on ? 'danger' : '';
  }
  function goBack() {
    if (pending || ended()) return;
    var t = /^Go back to /.test(wayBackLine)
      ? 'Press Go back again within 10 s to go back to ' + wayBackLine.slice('Go back to '.length)
      : 'Press Go back again within 10 s.';
    if (Confirm.press('rollback', t, showGoBack)) change('rollback');
  }
  // While an action's request is pending its buttons are disabled, and from the third second the
  // time since the click follows "Working...". While the engine is not running they are disabled
  // too (Logs stays), and the message line says why.
  var ACTIONS = ['update', 'open', 'stop', 'restart', 'rollback', 'backup'];
  var ELAPSED_FROM_S = 2;
  var pending = false;
  var held = false;
  var engineShown = null;
  var elapsedTimer = null;
  function applyActions() {
    var off = held || (engineShown !== null && engineShown !== 'running');
    ACTIONS.forEach(function (id) {
      document.getElementById(id).disabled = off;
    });
    Backups.setEnabled(!off);
    // A press that waits for its second would run what can no longer run.
    if (off) Confirm.cancel();
  }
  function setActions(disabled) {
    held = disabled;
    applyActions();
  }
  // The engine's message shows from its change on, and stays unless an action's outcome replaces
  // it; the engine back, only its own message goes.
  function engineIs(w) {
    var changed = w !== engineShown;
    engineShown = w;
    applyActions();
    var t = Message.text();
    if (w === 'running') {
      if (Engine.isMessage(t)) msg('', '');
    } else if (!pending && (changed || t === '' || Engine.isMessage(t))) {
      msg(Engine.texts(w).msg, 'err');
    }
  }
  function startElapsed() {
    var begun = Date.now();
    var shown = document.getElementById('t');
    elapsedTimer = setInterval(function () {
      var s = Math.floor((Date.now() - begun) / 1000);
      var t = s >= ELAPSED_FROM_S ? s + ' s' : '';
      if (shown.textContent !== t) shown.textContent = t;
    }, 200);
  }
  function stopElapsed() {
    clearInterval(elapsedTimer);
    elapsedTimer = null;
    document.getElementById('t').textContent = '';
  }
  function act(w) {
    if (pending || ended()) return;
    pending = true;
    setActions(true);
    msg('Working...', '');
    startElapsed();
    post('/api/' + w).then(
      function (r) {
        pending = false;
        stopElapsed();
        if (ended()) return;
        setActions(false);
        msg(r.msg, r.msg ? 'err' : '');
        // A start that failed is explained by the product's log, if anywhere.
        if (w === 'restart' && r.msg) Logs.show(true);
        refresh();
      },
      function () {
        // The server did not answer: "Working..." stays until the page knows more.
        pending = false;
        stopElapsed();
        if (!ended()) setActions(false);
      }
    );
  }
  // An update or a way back answers at once and reports its steps and outcome as events, which
  // keep the buttons disabled until the outcome. The page's events begin with the action under
  // way when it was served, if any: what ended before belongs to an earlier page.
  var changing = false;
  function changeEnded() {
    changing = false;
    pending = false;
    stopElapsed();
    if (!ended()) setActions(false);
  }
  function change(w, body) {
    if (pending || ended()) return;
    pending = true;
    changing = true;
    setActions(true);
    Steps.clear();
    msg('Working...', '');
    startElapsed();
    post('/api/' + w, body).then(
      function (r) {
        if (!r.msg) return;
        changeEnded();
        msg(r.msg, 'err');
      },
      function () {
        pending = false;
        changing = false;
        stopElapsed();
      }
    );
  }
  var lastStep = '';
  function progress(t) {
    lastStep = t;
    if (!changing) {
      // Begun from another page of the app: the buttons wait for its outcome all the same.
      changing = true;
      pending = true;
      setActions(true);
      Steps.clear();
    }
    Steps.progress(t);
    msg(t, '');
  }
  function updated() {
    Steps.close(true);
    changeEnded();
    msg('Done.', 'ok');
    refresh();
  }
  // The backup's last step names its file and size.
  function backedUp() {
    Steps.close(true);
    changeEnded();
    msg(lastStep, 'ok');
    Backups.load();
    refresh();
  }
  function restored(t) {
    Steps.close(true);
    changeEnded();
    msg(t, 'ok');
    Backups.load();
    refresh();
  }
  // An update or a way back that did not start well: the step that failed is marked so, and the
  // steps that put back what ran before are done.
  function stepFailed() {
    Steps.fail();
  }
  function putBack(t) {
    Steps.close(true);
    changeEnded();
    msg(t, 'err');
    Logs.show(true);
    refresh();
  }
  function failed(t) {
    Steps.close(false);
    changeEnded();
    msg(t, 'err');
    // What went wrong in the container is in its log.
    Logs.show(true);
    refresh();
  }
  // The snapshot changed since the page was served: asked for at once. The timer stays for a
  // change whose event was missed.
  function states() {
    refresh();
  }
  var refreshTimer = setInterval(refresh, 3000);
  function pageEnded() {
    // Nothing tells any more what the engine or the container does.
    ['dd', 'dc'].forEach(function (id) { dot(id, 'off'); });
    ['vd', 'vc'].forEach(function (id) { text(id, 'unknown'); });
    clearInterval(refreshTimer);
    Confirm.cancel();
    Backups.pageEnded();
    Steps.stop();
    stopElapsed();
  }
  var page = {
    act: act,
    change: change,
    goBack: goBack,
    progress: progress,
    updated: updated,
    // An installation from another window (a repeat over an earlier configuration) ends as an
    // update does.
    installed: updated,
    backedUp: backedUp,
    restored: restored,
    failed: failed,
    stepFailed: stepFailed,
    putBack: putBack,
    states: states,
    pageEnded: pageEnded
  };
  Poll.deliverTo(page);
  refresh();
  return page;
})();
