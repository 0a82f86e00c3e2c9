// What either page shows for each state of the Docker engine other than "running": the word on
// its row and the message line. The words are the app's (the prerequisite result's and the
// snapshot's `engine`); one the page does not know reads as not running.
var Engine = (function () {
  // Uses none of the other scripts.
  var ENGINE_TEXTS = {
    'not-installed': {
      row: 'not installed',
      msg: 'Install Docker Desktop. This page checks again every few seconds.'
    },
    'no-compose': {
      row: 'Compose missing',
      msg: 'Docker Compose is missing. Repair or reinstall Docker Desktop.'
    },
    'not-running': {
      row: 'not running',
      msg: 'Start Docker Desktop. This page checks again every few seconds.'
    },
    starting: {
      row: 'starting',
      msg: 'Docker Desktop is starting. This page checks again every few seconds.'
    },
    'no-access': {
      row: 'no access',
      msg: 'Your user may not use Docker. Add it to the docker-users group (on Linux: the ' +
        'docker group), then sign out and in again.'
    },
    'windows-containers': {
      row: 'Windows containers',
      msg: 'Docker Desktop runs Windows containers. Switch it to Linux containers from its ' +
        'tray menu.'
    },
    'not-answering': {
      row: 'not answering',
      msg: 'Docker does not answer. Restart Docker Desktop.'
    }
  };
  function texts(w) {
    return Object.prototype.hasOwnProperty.call(ENGINE_TEXTS, w) ? ENGINE_TEXTS[w]
        : ENGINE_TEXTS['not-running'];
  }
  // Whether the message line shows one of the engine's messages, which the engine's return clears.
  function isMessage(t) {
    return Object.keys(ENGINE_TEXTS).some(function (w) { return ENGINE_TEXTS[w].msg === t; });
  }
  return {texts: texts, isMessage: isMessage};
})();
