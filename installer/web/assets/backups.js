// The status page's backups: the list newest first, and each backup's Restore and Delete, which
// run only when pressed again within 10 s. An armed button belongs to its backup's name, so that
// a redraw of the list (a new backup on top) neither moves nor re-aims it.
var Backups = (function () {
  // Uses Message, Poll and Confirm; a restore runs through Status.change, which reports its steps.
  var post = Poll.post;
  var ended = Poll.ended;
  var KINDS = {'before-update': 'before update', 'before-restore': 'before restore'};
  var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
    'September', 'October', 'November', 'December'];
  var list = [];
  var running = '';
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
  // The button ('restore' or 'delete') of backup b, as Confirm knows it.
  function key(b, what) {
    return what + '\n' + b.name;
  }
  function isArmed(b, what) {
    return Confirm.waits(key(b, what));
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
      var before = list;
      list = Array.isArray(r.backups) ? r.backups : [];
      running = typeof r.running === 'string' ? r.running : '';
      // A button of a backup that is gone waits no more.
      before.forEach(function (b) {
        if (list.some(function (n) { return n.name === b.name; })) return;
        Confirm.cancel(key(b, 'restore'));
        Confirm.cancel(key(b, 'delete'));
      });
      draw();
    }, function () {
      // The list keeps what it showed; the poll loop tells when the app has ended.
    });
  }
  function press(b, what) {
    if (ended() || !enabled) return;
    if (!Confirm.press(key(b, what), confirmText(b, what), draw)) return;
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
  // Disabled while an action runs; Status then takes back any press that waits.
  function setEnabled(on) {
    if (enabled === on) return;
    enabled = on;
    draw();
  }
  function pageEnded() {
    setEnabled(false);
  }
  load();
  return {load: load, setEnabled: setEnabled, pageEnded: pageEnded};
})();
