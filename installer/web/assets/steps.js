// The steps of the action under way (an installation, an update), one per progress message, in
// the list "steps". A step ends when the next message or the outcome arrives. Times are the
// page's own: a step that arrived before the page was served shows none.
var Steps = (function () {
  // Uses Poll, and servedAtEvent from the server.
  var eventSeq = Poll.eventSeq;
  var ended = Poll.ended;
  var STEP_TICK_FROM_S = 1;
  var steps = [];
  var stepsClosed = false;
  var stepTimer = null;
  // The sequence number of the last progress event that made a step: a poll answer that came
  // late delivers the same events again.
  var lastStepSeq = -1;
  function seconds(ms) {
    return Math.floor(ms / 1000);
  }
  function span(cls, t) {
    var s = document.createElement('span');
    s.className = cls;
    s.textContent = t;
    return s;
  }
  function currentStep() {
    var s = steps[steps.length - 1];
    return s && !s.done ? s : null;
  }
  function endStep(ok) {
    var s = currentStep();
    if (!s) return;
    s.done = true;
    s.li.removeAttribute('aria-current');
    s.li.className = ok ? 'done' : 'failed';
    s.mark.textContent = ok ? '\u2713' : '\u2717';
    s.time.textContent = s.begun === null ? '' : seconds(Date.now() - s.begun) + ' s';
  }
  // The step under way failed; the action goes on with others.
  function failStep() {
    endStep(false);
  }
  function clearSteps() {
    steps = [];
    stepsClosed = false;
    document.getElementById('steps').textContent = '';
  }
  function addStep(t) {
    if (stepsClosed) clearSteps();
    endStep(true);
    var li = document.createElement('li');
    var s = {
      li: li,
      mark: span('mark', ''),
      time: span('time', ''),
      begun: eventSeq() < servedAtEvent ? null : Date.now(),
      done: false
    };
    s.mark.setAttribute('aria-hidden', 'true');
    li.setAttribute('aria-current', 'step');
    li.appendChild(s.mark);
    li.appendChild(span('text', t));
    li.appendChild(s.time);
    document.getElementById('steps').appendChild(li);
    steps.push(s);
    if (stepTimer === null && !ended()) stepTimer = setInterval(tickStep, 200);
  }
  function tickStep() {
    var s = currentStep();
    if (!s || s.begun === null) return;
    var n = seconds(Date.now() - s.begun);
    var t = n >= STEP_TICK_FROM_S ? n + ' s' : '';
    if (s.time.textContent !== t) s.time.textContent = t;
  }
  // A progress message makes a step, unless its event made one already.
  function progress(t) {
    if (eventSeq() > lastStepSeq) addStep(t);
    lastStepSeq = Math.max(lastStepSeq, eventSeq());
  }
  function closeSteps(ok) {
    endStep(ok);
    stepsClosed = true;
  }
  // The app has ended: no step ticks on.
  function stop() {
    clearInterval(stepTimer);
    stepTimer = null;
  }
  return {
    clear: clearSteps,
    progress: progress,
    close: closeSteps,
    fail: failStep,
    lastEvent: function () { return lastStepSeq; },
    stop: stop
  };
})();
