// The status page's backups: the list newest first, and each backup's Restore and Delete, which
// run only when pressed again within 10 s. An armed button belongs to its backup's name, so that
// a redraw of the list (a new backup on top) neither moves nor re-aims it.
var Backups = (function () {
  // Uses Message and Poll; a restore runs through Status.change, which reports its steps.
  var post = Poll.post;
  var ended = Poll.ended;
  var CONFIRM_MS = 10000;
  var KINDS = {'before-update': 'before update', 'before-restore': 'before restore'};
  var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
    'September', 'October', 'November', 'December'];
  var list = [];
  var running = '';
  // {name, what}: the backup and the button ('restore' or 'delete') that waits for its second press.
  var armed = null;
  var armedTimer = null;
  var enabled = true;
  var asked = 0;
  function when(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return iso;
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + d.getFullYear() + ', ' +
      two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function size(n) {
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
    if (n >= 1e6) return Math.round(n / 1e6) + ' MB';
    if (n >= 1e3) return Math.round(n / 1e3) + ' kB';
    return n + ' bytes';
  }
  function confirmText(b, what) {
    if (what === 'delete') {
      return 'Press Delete again within 10 s: the backup of ' + when(b.created) + ' is deleted.';
    }
    var t = 'Press Restore again within 10 s: the data of now is replaced by that of ' +
      when(b.created) + '. A backup of it is made first.';
    if (running && b.version !== running) {
      t += ' This backup was made with version ' + b.version + '; Kestrune now runs version ' +
        running + '.';
    }
    return t;
  }
  function isArmed(b, what) {
    return armed !== null && armed.name === b.name && armed.what === what;
  }
  function button(b, what, label) {
    var el = document.createElement('button');
    var on = isArmed(b, what);
    el.textContent = on ? label + ' (press again)' : label;
    el.className = on ? 'danger' : '';
    el.disabled = !enabled || (what === 'restore' && !b.readable);
    el.setAttribute('aria-label', label + ' the backup ' + b.name);
    el.onclick = function () { press(b, what); };
    return el;
  }
  function unarm() {
    clearTimeout(armedTimer);
    armedTimer = null;
    armed = null;
  }
  function draw() {
    var ul = document.getElementById('blist');
    var none = document.getElementById('bnone');
    while (ul.firstChild) ul.removeChild(ul.firstChild);
    none.hidden = list.length > 0;
    list.forEach(function (b) {
      var li = document.createElement('li');
      var what = document.createElement('span');
      what.className = 'bwhat';
      what.textContent = b.readable
        ? when(b.created) + ' \u00b7 version ' + b.version +
          (KINDS[b.kind] ? ' \u00b7 ' + KINDS[b.kind] : '') + ' \u00b7 ' + size(b.bytes)
        : b.name + ' \u00b7 unreadable: ' + b.why;
      li.appendChild(what);
      li.appendChild(button(b, 'restore', 'Restore'));
      li.appendChild(button(b, 'delete', 'Delete'));
      ul.appendChild(li);
    });
  }
  function load() {
    if (ended()) return;
    var mine = ++asked;
    fetch('/api/backups').then(function (r) { return r.json(); }).then(function (r) {
      if (ended() || mine !== asked) return;
      list = Array.isArray(r.backups) ? r.backups : [];
      running = typeof r.running === 'string' ? r.running : '';
      if (armed !== null && !list.some(function (b) { return b.name === armed.name; })) unarm();
      draw();
    }, function () {
      // The list keeps what it showed; the poll loop tells when the app has ended.
    });
  }
  function press(b, what) {
    if (ended() || !enabled) return;
    if (!isArmed(b, what)) {
      unarm();
      armed = {name: b.name, what: what};
      var t = confirmText(b, what);
      armedTimer = setTimeout(function () {
        if (Message.text() === t) Message.show('', '');
        unarm();
        draw();
      }, CONFIRM_MS);
      Message.show(t, 'err');
      draw();
      return;
    }
    unarm();
    draw();
    if (what === 'restore') {
      Status.change('restore', {name: b.name});
      return;
    }
    post('/api/delete_backup', {name: b.name}).then(function (r) {
      if (ended()) return;
      Message.show(r.msg, r.msg ? 'err' : '');
      load();
    }, function () {});
  }
  function setEnabled(on) {
    if (enabled === on) return;
    enabled = on;
    if (!on) unarm();
    draw();
  }
  function pageEnded() {
    unarm();
    setEnabled(false);
  }
  load();
  return {load: load, setEnabled: setEnabled, pageEnded: pageEnded};
})();
