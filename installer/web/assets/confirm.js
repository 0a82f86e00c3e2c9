// The status page's buttons that run only when pressed again within 10 s (a backup's Restore and
// Delete, Go back). One waits at a time: a press on another asks anew. While one waits, the
// message line says what the second press does; when its time runs out the line is cleared,
// unless something else has been said since.
var Confirm = (function () {
  // Uses Message.
  var CONFIRM_MS = 10000;
  // {key, text, changed}: the button waiting for its second press, and whom to tell when it
  // stops waiting.
  var armed = null;
  var timer = null;
  function stop() {
    var was = armed;
    clearTimeout(timer);
    timer = null;
    armed = null;
    if (was) was.changed();
    return was;
  }
  // Whether this press of `key` is its second within 10 s (it then no longer waits); else it
  // waits from now on, with `text` on the message line. `changed` is called whenever it starts
  // or stops waiting, for the button to show which.
  function press(key, text, changed) {
    if (armed !== null && armed.key === key) {
      stop();
      return true;
    }
    stop();
    armed = {key: key, text: text, changed: changed};
    timer = setTimeout(function () {
      if (Message.text() === text) Message.show('', '');
      stop();
    }, CONFIRM_MS);
    Message.show(text, 'err');
    changed();
    return false;
  }
  function waits(key) {
    return armed !== null && armed.key === key;
  }
  // No button waits any more (an action began, the app ended); with `key`, only that one.
  function cancel(key) {
    if (armed !== null && (key === undefined || armed.key === key)) stop();
  }
  return {press: press, waits: waits, cancel: cancel};
})();
