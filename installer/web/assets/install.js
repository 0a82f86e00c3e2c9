// The set-up page: what an installation needs, its button, and the installation's events.
var Install = (function () {
  // Uses Message, Poll, Steps, Logs and Engine, and DATA_HELD, RESTORE (the newest readable
  // backup in the folder, or null) and servedAtEvent from the server.
  var post = Poll.post;
  var ended = Poll.ended;
  var eventSeq = Poll.eventSeq;
  function setdot(id, ok) {
    document.getElementById(id).className = ok ? 'dot ok' : 'dot warn';
  }
  // The second press deletes the data only while the page asks for it: whatever takes the
  // question's place takes the confirmation back too.
  function say(t, c) {
    if (t !== confirmText()) unarm();
    Message.show(t, c);
  }
  var recheck = null;
  // A request without an answer changes nothing here; the poll loop tells when the app has ended.
  function ignore() {}
  // Whether an installation runs: from a click here, or from the progress of another page's.
  var installing = false;
  // Whether an installation was asked for here: from then on, events from before this page was
  // served (a late poll answer brings them again) no longer tell what runs.
  var clicked = false;
  // Set once an installation is done: the status page is on its way, and a click meanwhile
  // would start a second installation.
  var finishing = false;
  var prereqsMet = false;
  function setGo() {
    var off = ended() || installing || finishing || !prereqsMet;
    document.getElementById('go').disabled = off;
    if (RESTORE) document.getElementById('restore').disabled = off;
    // A button that cannot be pressed asks for no confirmation.
    if (off) disarm();
  }
  // An event from before this page was served, once an installation was asked for here; or any
  // event once the installation is done, such as its own again from a late poll answer.
  function oldNews() {
    return finishing || (clicked && eventSeq() < servedAtEvent);
  }
  // When Docker holds the product's containers or volumes already, installing deletes them: the
  // page says so, and the button runs only when pressed a second time within CONFIRM_MS. The
  // decision goes by the clock, not by the timer, which only puts the button back.
  var INSTALL_TEXT = 'Install and start';
  var DELETE_TEXT = 'Delete the data and install again';
  var RESTORE_TEXT = RESTORE ? 'Restore ' + RESTORE.title : '';
  var CONFIRM_MS = 10000;
  var dataHeld = false;
  var armedAt = null;
  // The button that waits for its second press: 'go' or 'restore'.
  var armedFor = 'go';
  function confirmText() {
    var label = armedFor === 'restore' ? RESTORE_TEXT : DELETE_TEXT;
    return 'Press \u201c' + label + '\u201d again within 10 s to delete the data.';
  }
  var disarmTimer = null;
  function unarm() {
    clearTimeout(disarmTimer);
    disarmTimer = null;
    armedAt = null;
  }
  // Takes the confirmation back, and the question with it.
  function disarm() {
    unarm();
    if (Message.text() === confirmText()) say('', '');
  }
  function setDataHeld(held) {
    dataHeld = held;
    var w = document.getElementById('w');
    w.textContent = held ? DATA_HELD : '';
    w.hidden = !held;
    document.getElementById('go').textContent = held ? DELETE_TEXT : INSTALL_TEXT;
    if (!held) disarm();
  }
  function prereqResult(j) {
    var r = JSON.parse(j);
    // Docker is asked about the product's data only when its engine answers.
    if (r.docker) setDataHeld(!!r.data);
    setdot('d1', r.docker);
    setdot('d2', r.images);
    var engine = Engine.texts(r.engine);
    document.getElementById('v1').textContent = r.docker ? 'ready' : engine.row;
    document.getElementById('v2').textContent = r.images ? 'found' : 'missing';
    prereqsMet = r.docker && r.images;
    setGo();
    if (!r.docker) {
      say(engine.msg, 'err');
    } else if (Engine.isMessage(Message.text())) {
      say('', '');
    }
    // Docker being started or an archive being copied in shows up without a reload.
    clearTimeout(recheck);
    recheck = null;
    if (!(r.docker && r.images) && !ended()) {
      recheck = setTimeout(function () {
        if (!ended()) post('/api/check_prereqs').catch(ignore);
      }, 5000);
    }
  }
  function progress(t) {
    if (oldNews()) return;
    installing = true;
    setGo();
    Steps.progress(t);
    say(t, '');
  }
  // An installation from a backup ends as an installation does.
  function restored() {
    installed();
  }
  function installed() {
    if (oldNews()) return;
    installing = false;
    Steps.close(true);
    // An installation that ended before this page was served is old news: acting on it again
    // would reload the page over and over.
    if (eventSeq() >= servedAtEvent) finishing = true;
    setGo();
    if (!finishing) return;
    say('Done. Opening...', 'ok');
    post('/api/finish').then(function () {
      location.reload();
    }, ignore);
  }
  function failed(t) {
    if (oldNews()) return;
    installing = false;
    Steps.close(false);
    // Refused: Docker holds the data that an installation would delete.
    if (t === DATA_HELD) setDataHeld(true);
    if (!ended()) document.getElementById('go').disabled = false;
    // While the page asks for the confirmation, the question stays: a refusal to another window
    // changes nothing that it says.
    if (armedAt !== null) return;
    say(t, 'err');
    // A product that would not start may say why in its log.
    if (t.indexOf('Start failed: ') === 0) Logs.show(true);
  }
  function start(which) {
    which = which === 'restore' && RESTORE ? 'restore' : 'go';
    var confirmed = dataHeld && armedAt !== null && armedFor === which &&
      Date.now() - armedAt <= CONFIRM_MS;
    if (dataHeld && !confirmed) {
      disarm();
      armedFor = which;
      armedAt = Date.now();
      disarmTimer = setTimeout(disarm, CONFIRM_MS);
      say(confirmText(), 'err');
      return;
    }
    // Confirmed, the installation deletes the data; the server refuses one that was not.
    if (confirmed) setDataHeld(false);
    disarm();
    installing = true;
    clicked = true;
    setGo();
    Steps.clear();
    say('Working...', '');
    var stepsBefore = Steps.lastEvent();
    var body = confirmed ? {deleteData: true} : undefined;
    if (which === 'restore') body = {name: RESTORE.name, deleteData: confirmed};
    post(which === 'restore' ? '/api/restore' : '/api/install', body).then(function (r) {
      // Refused (another action runs): nothing began here, and the data is where it was.
      if (!r.msg || ended()) return;
      // The steps of the installation that runs elsewhere may have come first.
      if (Steps.lastEvent() === stepsBefore) installing = false;
      if (confirmed) setDataHeld(true);
      setGo();
      say(r.msg, 'err');
    }).catch(ignore);
  }
  function pageEnded() {
    disarm();
    clearTimeout(recheck);
    Steps.stop();
  }
  var page = {
    start: start,
    prereqResult: prereqResult,
    progress: progress,
    installed: installed,
    restored: restored,
    failed: failed,
    pageEnded: pageEnded
  };
  if (RESTORE) {
    var r = document.getElementById('restore');
    r.textContent = RESTORE_TEXT;
    r.hidden = false;
  }
  Poll.deliverTo(page);
  post('/api/check_prereqs').catch(ignore);
  return page;
})();
