// The message line "m" of either page; it comes first, as every other script writes to it.
var Message = (function () {
  function line() {
    return document.getElementById('m');
  }
  function show(t, c) {
    var m = line();
    // An error interrupts whatever a screen reader is saying; other messages wait their turn.
    m.setAttribute('aria-live', c === 'err' ? 'assertive' : 'polite');
    m.textContent = t;
    m.className = c ? 'msg ' + c : 'msg';
  }
  function text() {
    return line().textContent;
  }
  return {show: show, text: text};
})();
