// The status page of an installed product, against the docker double: the rows for each container
// and engine state, the address line, the three actions with what they send to docker and how
// they report, buttons held while an action is pending with the time it has taken, rows that
// follow an action at once, server texts kept as text, and a page whose server has gone away.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  startSession,
  launchBrowser,
  openPage,
  screenshot,
  replaceFile,
  waitFor,
  APP_VIEWPORT,
  mainLayout,
  pageExtent,
  startSessions,
  stopSessions,
} from './harness.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const DAEMON_DOWN =
  'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?';
// 1-, 2-, 3- and 4-byte characters: a cut by bytes or by UTF-16 units ends elsewhere than one by
// characters.
const PULL_DENIED = 'Error response from daemon: pull access denied for kestrune/server';
// With no ": " to end its start at, a text too long keeps 98 characters of its start and 99 of
// its end.
const LONG_ERR = 'aé€😀'.repeat(60);
const LONG_ERR_CUT = `${'aé€😀'.repeat(24)}aé \u2026 é€😀${'aé€😀'.repeat(24)}`;

const DOWN = ['compose', 'down', '--remove-orphans'];
const UP = ['compose', 'up', '--pull', 'never', '-d', '--remove-orphans'];
const PS = JSON.stringify(['compose', 'ps', '--format', 'json']);
const ENGINE = JSON.stringify(['version', '--format', '{{.Server.Version}} {{.Server.Os}}']);
// What the status refresher asks on each pass.
const REFRESHES = new Set([PS, ENGINE]);
// The project's name, which the refresher asks once for its docker events child.
const PROJECT_NAME = JSON.stringify(['compose', 'config', '--format', 'json']);
// The refresher's own calls: its passes, its question for the project's name, and its docker
// events child (started again every 30 s while the double has no answer to it).
const byRefresher = (k) =>
  REFRESHES.has(JSON.stringify(k.argv)) ||
  JSON.stringify(k.argv) === PROJECT_NAME ||
  k.argv[0] === 'events';
// What the log panel asks while it is open (it opens by itself after a failed restart).
const LOGS = JSON.stringify(['compose', 'logs', '--no-color', '--tail', '200', 'kestrune']);
const ENDED = 'The control app has closed. Start it again to continue.';

const RUNNING = { state: 'running' };
const HTTPS_URL = 'https://localhost:5009';
const HTTP_URL = 'http://localhost:5009';

// What the two rows show.
const DOCKER_UP = { dd: 'dot ok', vd: 'running' };
const DOCKER_DOWN = { dd: 'dot off', vd: 'not running' };
const START_DOCKER = 'Start Docker Desktop. This page checks again every few seconds.';
// The engine query and the listing when the daemon cannot be reached.
const ENGINE_DOWN = {
  engine: { rc: 1, stdout: '\n', stderr: `${DAEMON_DOWN}\n` },
  'compose-ps': { rc: 1, stderr: `${DAEMON_DOWN}\n` },
};
const product = (dot, text) => ({ dc: `dot ${dot}`, vc: text });

function readRows(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      dd: el('dd').className,
      vd: el('vd').textContent,
      dc: el('dc').className,
      vc: el('vc').textContent,
      url: el('u').textContent,
    };
  });
}

// Waits for the rows to show `want` (the refresher and the page each take up to 3 s), then
// compares, so that a mismatch reports what the page last showed.
async function expectRows(page, want, timeout = 9_000) {
  let shown;
  try {
    await waitFor(
      async () => {
        shown = await readRows(page);
        try {
          assert.deepEqual(shown, want);
          return true;
        } catch {
          return false;
        }
      },
      { timeout, interval: 100, what: 'the status rows' },
    );
  } catch {}
  assert.deepEqual(shown, want);
}

function readMessage(page) {
  return page.evaluate(() => {
    const m = document.getElementById('m');
    return {
      text: m.textContent,
      cls: m.className,
      live: m.getAttribute('aria-live'),
      elements: m.children.length,
      pwned: window.__pwned,
    };
  });
}

describe('status page', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  describe('rows for each container state', () => {
    const CASES = [
      {
        name: 'running',
        container: { state: 'running' },
        rows: { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL },
      },
      {
        name: 'running and healthy',
        container: { state: 'running', health: 'healthy' },
        rows: { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL },
      },
      {
        name: 'running, health check pending',
        container: { state: 'running', health: 'starting' },
        rows: { ...DOCKER_UP, ...product('warn', 'starting'), url: HTTPS_URL },
      },
      {
        // A failing health check is not "starting": that would never end.
        name: 'running, unhealthy',
        container: { state: 'running', health: 'unhealthy' },
        rows: { ...DOCKER_UP, ...product('warn', 'unhealthy'), url: HTTPS_URL },
      },
      {
        name: 'running, unhealthy, in the listing of older Compose versions',
        container: { state: 'running', health: 'unhealthy' },
        behave: { 'compose-ps': { ps_array: true } },
        rows: { ...DOCKER_UP, ...product('warn', 'unhealthy'), url: HTTPS_URL },
      },
      {
        // An ordinary Stop: the engine still runs.
        name: 'no container',
        container: null,
        rows: { ...DOCKER_UP, ...product('off', 'stopped'), url: HTTPS_URL },
      },
      {
        name: 'the engine does not answer',
        container: { state: 'running' },
        behave: ENGINE_DOWN,
        rows: { ...DOCKER_DOWN, ...product('off', 'unknown'), url: HTTPS_URL },
      },
      {
        // Without an engine that answers, a listing that still says running is not believed.
        name: 'the engine answers no version, the listing still says running',
        container: { state: 'running' },
        behave: { engine: { stdout: ' \n' } },
        rows: { ...DOCKER_DOWN, ...product('off', 'unknown'), url: HTTPS_URL },
      },
      {
        // The engine answers but Compose cannot list the project: the product may well run.
        name: 'the listing fails while the engine answers',
        container: { state: 'running' },
        behave: { 'compose-ps': { rc: 1, stderr: 'permission denied\n' } },
        rows: { ...DOCKER_UP, ...product('off', 'unknown'), url: HTTPS_URL },
      },
      {
        name: 'exited',
        container: { state: 'Exited' },
        rows: { ...DOCKER_UP, ...product('off', 'exited'), url: HTTPS_URL },
      },
      {
        name: 'a state word holding markup',
        container: { state: MARKUP },
        rows: { ...DOCKER_UP, ...product('off', MARKUP), url: HTTPS_URL },
      },
      {
        name: 'running with TLS_DISABLE=1',
        envFile: 'COMPOSE_PROJECT_NAME=kestrune\nTLS_DISABLE=1\n',
        container: { state: 'running' },
        rows: { ...DOCKER_UP, ...product('ok', 'running'), url: HTTP_URL },
      },
    ];

    // One app per case, all started at once.
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        envFile: c.envFile ?? true,
        docker: { container: c.container ?? undefined, behave: c.behave },
        browser,
      }));
    });
    after(() => stopSessions(sessions));

    it('shows the dots, texts and address of each state', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          await expectRows(s.page, c.rows).catch((e) => {
            e.message = `${c.name}: ${e.message}`;
            throw e;
          });
          const extra = await s.page.evaluate(() => ({
            images: document.querySelectorAll('img').length,
            pwned: window.__pwned,
          }));
          assert.deepEqual(extra, { images: 0, pwned: undefined }, c.name);
          assert.deepEqual(s.errors, [], c.name);
        }),
      );
    });

    it('lays out the status rows and buttons, and looks tidy in the app window', async () => {
      const s = sessions.get('running');
      await expectRows(s.page, CASES[0].rows);
      const layout = await mainLayout(s.page);
      assert.deepEqual(layout, [
        { tag: 'h2', cls: '', id: '', text: 'Status', buttons: [] },
        { tag: 'div', cls: 'row', id: '', text: ['', 'Docker Desktop', 'running'], buttons: [] },
        { tag: 'div', cls: 'row', id: '', text: ['', 'kestrune', 'running'], buttons: [] },
        // The update's line and button, hidden while the folder holds no newer image.
        { tag: 'div', cls: 'msg uline', id: 'uline', text: '', buttons: [] },
        // The way back's line and button, hidden while no update has run; the snapshot gives the
        // line once one has.
        { tag: 'div', cls: 'hint', id: 'rline', text: '', buttons: [] },
        {
          tag: 'div',
          cls: 'btns',
          id: '',
          text: 'UpdateOpen KestruneStopRestartGo backLogs',
          buttons: [
            'update|primary|Update',
            'open|primary|Open Kestrune',
            'stop||Stop',
            'restart||Restart',
            'rollback||Go back',
            'logs||Logs',
          ],
        },
        { tag: 'div', cls: 'msgline', id: '', text: '', buttons: [] },
        // An update's steps, empty until one runs.
        { tag: 'ol', cls: 'steps', id: 'steps', text: '', buttons: [] },
        { tag: 'pre', cls: 'log', id: 'log', text: '', buttons: [] },
        // The backups, none yet.
        { tag: 'section', cls: 'backups', id: '', text: 'BackupsNone yet.Back up now', buttons: ['backup||Back up now'] },
        { tag: 'div', cls: 'url', id: 'u', text: HTTPS_URL, buttons: [] },
        { tag: 'div', cls: 'bar', id: '', text: 'build kestrune-b02', buttons: [] },
      ]);

      assert.deepEqual(
        await s.page.$$eval('#uline, #update, #rline, #rollback', (els) => els.map((e) => e.hidden)),
        [true, true, true, true],
      );
      // Everything fits the window the launcher opens: nothing scrolls or overflows sideways.
      assert.deepEqual(await pageExtent(s.page), APP_VIEWPORT);
      await screenshot(s.page, 'status');
    });

    it('follows the container and the engine without a reload', async () => {
      const s = sessions.get('running');
      await s.docker.removeContainer();
      await expectRows(s.page, { ...DOCKER_UP, ...product('off', 'stopped'), url: HTTPS_URL });
      for (const [name, how] of Object.entries(ENGINE_DOWN)) await s.docker.behave(name, how);
      await expectRows(s.page, { ...DOCKER_DOWN, ...product('off', 'unknown'), url: HTTPS_URL });
      for (const name of Object.keys(ENGINE_DOWN)) await s.docker.behave(name, null);
      await s.docker.setContainer('running');
      await expectRows(s.page, { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL });
    });
  });

  describe("the engine's states", () => {
    // Each case makes the double's engine answer as Docker does in that state; the page then
    // shows the engine's word and message, says nothing it cannot know of the container, and
    // holds every action but Logs, until the engine answers again.
    const FAILING_PS = { 'compose-ps': { rc: 1, stderr: `${DAEMON_DOWN}\n` } };
    const CASES = [
      {
        name: 'not running',
        behave: ENGINE_DOWN,
        dd: 'dot off',
        vd: 'not running',
        text: START_DOCKER,
      },
      {
        name: 'an error text of no known kind',
        behave: { engine: { rc: 1, stderr: 'unexpected EOF\n' }, ...FAILING_PS },
        dd: 'dot off',
        vd: 'not running',
        text: START_DOCKER,
      },
      {
        name: 'starting',
        behave: {
          engine: {
            rc: 1,
            stderr:
              'request returned Internal Server Error for API route and version ' +
              'http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.47/version, check if the ' +
              'server supports the requested API version\n',
          },
          ...FAILING_PS,
        },
        dd: 'dot warn',
        vd: 'starting',
        text: 'Docker Desktop is starting. This page checks again every few seconds.',
      },
      {
        name: 'no access',
        behave: {
          engine: {
            rc: 1,
            stderr:
              'permission denied while trying to connect to the Docker daemon socket at ' +
              'unix:///var/run/docker.sock: Get "http://%2Fvar%2Frun%2Fdocker.sock/v1.50/version": ' +
              'dial unix /var/run/docker.sock: connect: permission denied\n',
          },
          ...FAILING_PS,
        },
        dd: 'dot off',
        vd: 'no access',
        text:
          'Your user may not use Docker. Add it to the docker-users group (on Linux: the docker ' +
          'group), then sign out and in again.',
      },
      {
        // The listing answers: Compose runs, but no Linux image can.
        name: 'Windows containers',
        behave: { engine: { stdout: '27.4.0 windows\n' } },
        dd: 'dot off',
        vd: 'Windows containers',
        text:
          'Docker Desktop runs Windows containers. Switch it to Linux containers from its tray menu.',
      },
      {
        name: 'no Compose plugin',
        behave: {
          'compose-ps': { rc: 1, stderr: "docker: 'compose' is not a docker command.\nSee 'docker --help'\n" },
        },
        dd: 'dot off',
        vd: 'Compose missing',
        text: 'Docker Compose is missing. Repair or reinstall Docker Desktop.',
      },
      {
        // The engine query's 15 s time-out, then the next pass.
        name: 'not answering',
        behave: { engine: { hang: true } },
        dd: 'dot off',
        vd: 'not answering',
        text: 'Docker does not answer. Restart Docker Desktop.',
        timeout: 40_000,
      },
    ];
    const readActions = (page) =>
      page.$$eval('button', (bs) => bs.map((b) => `${b.id}:${b.disabled ? 'disabled' : 'enabled'}`));
    const ACTIONS_HELD = [
      'update:disabled',
      'open:disabled',
      'stop:disabled',
      'restart:disabled',
      'rollback:disabled',
      'logs:enabled',
      'backup:disabled',
    ];
    const ACTIONS_FREE = ACTIONS_HELD.map((b) => b.replace(':disabled', ':enabled'));
    const readState = async (page) => ({
      rows: await readRows(page),
      msg: await readMessage(page),
      buttons: await readActions(page),
    });
    const down = (c) => ({
      rows: { dd: c.dd, vd: c.vd, ...product('off', 'unknown'), url: HTTPS_URL },
      msg: { text: c.text, cls: 'msg err', live: 'assertive', elements: 0, pwned: undefined },
      buttons: ACTIONS_HELD,
    });
    const UP_AGAIN = {
      rows: { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL },
      msg: { text: '', cls: 'msg', live: 'polite', elements: 0, pwned: undefined },
      buttons: ACTIONS_FREE,
    };
    // Before anything was said on it, the message line has no live setting yet.
    const UP_FIRST = { ...UP_AGAIN, msg: { ...UP_AGAIN.msg, live: null } };
    // Waits until the page shows `want`, and compares what it showed last.
    const expectState = async (page, want, timeout = 12_000) => {
      let shown;
      await waitFor(
        async () => {
          shown = await readState(page);
          return JSON.stringify(shown) === JSON.stringify(want);
        },
        { timeout, interval: 100, what: 'the page' },
      ).catch(() => {});
      assert.deepEqual(shown, want);
    };

    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, () => ({
        envFile: true,
        docker: { container: RUNNING },
        browser,
      }));
    });
    after(() => stopSessions(sessions));

    it('show its word and message, hold the actions and give them back', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          try {
            await expectState(s.page, UP_FIRST);
            for (const [name, how] of Object.entries(c.behave)) await s.docker.behave(name, how);
            await expectState(s.page, down(c), c.timeout);
            if (c.name === 'not running') await screenshot(s.page, 'status-engine-not-running');
            for (const name of Object.keys(c.behave)) await s.docker.behave(name, null);
            await expectState(s.page, UP_AGAIN, c.timeout);
            assert.deepEqual(s.errors, []);
          } catch (e) {
            e.message = `${c.name}: ${e.message}`;
            throw e;
          }
        }),
      );
    });
  });

  describe('an action that ends while the engine is down', () => {
    let s;
    before(async () => {
      s = await startSession({
        envFile: true,
        docker: {
          container: RUNNING,
          // Held until the page has seen the engine go.
          behave: { 'compose-down': { when_exists: 'stopped', rc: 1, stderr: DAEMON_DOWN } },
        },
        browser,
      });
      await expectRows(s.page, { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL });
    });
    after(async () => {
      await s?.stop();
    });

    it("keeps the action's message, also when the engine is back", async () => {
      const answered = s.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/stop', {
        timeout: 20_000,
      });
      await s.page.click('#stop');
      await s.docker.reached('stopped');
      for (const [name, how] of Object.entries(ENGINE_DOWN)) await s.docker.behave(name, how);
      // The page learns of the engine while Stop still runs: "Working..." stays.
      await expectRows(s.page, { ...DOCKER_DOWN, ...product('off', 'unknown'), url: HTTPS_URL });
      assert.equal((await readMessage(s.page)).text, 'Working...');
      await s.docker.release('stopped');
      await answered;
      const failed = `Stop failed: ${DAEMON_DOWN}`;
      await waitFor(async () => (await readMessage(s.page)).text === failed, {
        what: "Stop's failure",
      });
      // Two refreshes later it is still there, and the actions stay held.
      await sleep(6500);
      assert.equal((await readMessage(s.page)).text, failed);
      assert.deepEqual(
        await s.page.$$eval('#open, #stop, #restart, #logs', (bs) => bs.map((b) => b.disabled)),
        [true, true, true, false],
      );

      // The double's down removes the container whatever it answers.
      for (const name of Object.keys(ENGINE_DOWN)) await s.docker.behave(name, null);
      await expectRows(s.page, { ...DOCKER_UP, ...product('off', 'stopped'), url: HTTPS_URL });
      assert.deepEqual(
        [(await readMessage(s.page)).text, (await readMessage(s.page)).cls],
        [failed, 'msg err'],
      );
      assert.deepEqual(
        await s.page.$$eval('#open, #stop, #restart, #logs', (bs) => bs.map((b) => b.disabled)),
        [false, false, false, false],
      );
      assert.deepEqual(s.errors, []);
    });
  });

  describe('actions', () => {
    // Run in this order against one app: each case sets the .env and the double's answers it
    // needs, clicks, and checks the message line, the docker command lines and the URLs opened.
    const CASES = [
      {
        name: 'Stop: docker succeeds',
        button: 'stop',
        msg: { text: '', cls: 'msg' },
        argvs: [DOWN],
      },
      {
        name: 'Stop: the docker daemon is unreachable',
        button: 'stop',
        behave: { 'compose-down': { rc: 1, stderr: DAEMON_DOWN } },
        msg: { text: `Stop failed: ${DAEMON_DOWN}`, cls: 'msg err' },
        argvs: [DOWN],
      },
      {
        name: 'Stop: a long error is cut to 200 characters',
        button: 'stop',
        behave: { 'compose-down': { rc: 1, stderr: LONG_ERR } },
        msg: { text: `Stop failed: ${LONG_ERR_CUT}`, cls: 'msg err' },
        argvs: [DOWN],
      },
      {
        // Held on purpose, right after an error: "Working..." shows plainly while it runs.
        name: 'Restart: down fails, up succeeds',
        button: 'restart',
        behave: {
          'compose-down': { rc: 1, stderr: DAEMON_DOWN },
          'compose-up': { when_exists: 'restarted' },
        },
        working: 'restarted',
        msg: { text: '', cls: 'msg' },
        argvs: [DOWN, UP],
      },
      {
        // A start that failed runs no container: the row says so beside the failure.
        name: 'Restart: up fails',
        button: 'restart',
        behave: { 'compose-up': { rc: 1, stderr: PULL_DENIED } },
        msg: { text: `Start failed: ${PULL_DENIED}`, cls: 'msg err' },
        argvs: [DOWN, UP],
        rows: { ...DOCKER_UP, ...product('off', 'stopped'), url: HTTPS_URL },
      },
      {
        name: 'Stop: an error holding markup stays text',
        button: 'stop',
        behave: { 'compose-down': { rc: 1, stderr: MARKUP } },
        msg: { text: `Stop failed: ${MARKUP}`, cls: 'msg err' },
        argvs: [DOWN],
      },
      {
        name: 'Open: the https address',
        button: 'open',
        msg: { text: '', cls: 'msg' },
        argvs: [],
        opened: [HTTPS_URL],
      },
      {
        name: 'Open: the http address with TLS_DISABLE=1',
        button: 'open',
        envFile: 'TLS_DISABLE=1\n',
        msg: { text: '', cls: 'msg' },
        argvs: [],
        opened: [HTTP_URL],
      },
    ];
    const ANSWERED = ['compose-down', 'compose-up'];

    let s;
    let productDir;
    before(async () => {
      s = await startSession({ envFile: true, docker: { container: RUNNING }, browser });
      productDir = await fs.realpath(s.folder.product);
      // The launcher's own window (a browser tab through xdg-open here) is opened once at start.
      await waitFor(async () => (await s.app.xdgOpenCalls()).length > 0, {
        what: 'the launcher opening its window',
      });
    });
    after(async () => {
      await s?.stop();
    });

    for (const c of CASES) {
      it(c.name, async () => {
        if (c.envFile !== undefined) {
          await replaceFile(path.join(s.folder.product, '.env'), c.envFile);
        }
        for (const name of ANSWERED) await s.docker.behave(name, c.behave?.[name]);
        const callsBefore = (await s.docker.calls()).length;
        const openedBefore = (await s.app.xdgOpenCalls()).length;

        const answered = s.page.waitForResponse(
          (r) => new URL(r.url()).pathname === `/api/${c.button}`,
          { timeout: 10_000 },
        );
        await s.page.click(`#${c.button}`);
        if (c.working) {
          await s.docker.reached(c.working);
          const m = await readMessage(s.page);
          assert.deepEqual([m.text, m.cls], ['Working...', 'msg']);
          await s.docker.release(c.working);
        }
        assert.equal((await answered).status(), 200);
        await waitFor(async () => (await readMessage(s.page)).text !== 'Working...', {
          what: 'the answer on the message line',
        });

        // An error is announced at once, anything else when the screen reader is free.
        const live = c.msg.cls === 'msg err' ? 'assertive' : 'polite';
        assert.deepEqual(await readMessage(s.page), {
          ...c.msg,
          live,
          elements: 0,
          pwned: undefined,
        });

        if (c.rows) await expectRows(s.page, c.rows);

        const calls = (await s.docker.calls()).slice(callsBefore);
        const sent = calls.filter((k) => !byRefresher(k) && JSON.stringify(k.argv) !== LOGS);
        assert.deepEqual(sent.map((k) => k.argv), c.argvs);
        for (const k of calls) assert.equal(k.cwd, productDir, `cwd of ${k.argv.join(' ')}`);

        const want = c.opened ?? [];
        if (want.length) {
          const opened = async () => (await s.app.xdgOpenCalls()).length;
          await waitFor(async () => (await opened()) >= openedBefore + want.length, {
            what: 'xdg-open',
          });
        }
        assert.deepEqual((await s.app.xdgOpenCalls()).slice(openedBefore), want);
      });
    }

    it('created no element from server text and raised no page error', async () => {
      const seen = await s.page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        pwned: window.__pwned,
      }));
      assert.deepEqual(seen, { images: 0, pwned: undefined });
      assert.deepEqual(s.errors, []);
    });
  });

  describe('an action while its request is pending', () => {
    let s;
    before(async () => {
      s = await startSession({
        envFile: true,
        // Held until the page has counted two seconds.
        docker: { container: RUNNING, behave: { 'compose-down': { when_exists: 'stopped' } } },
        browser,
      });
      await expectRows(s.page, { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL });
    });
    after(async () => {
      await s?.stop();
    });

    const readPending = (page) =>
      page.evaluate(() => ({
        text: document.getElementById('m').textContent,
        elapsed: document.querySelector('.elapsed').textContent,
        disabled: ['open', 'stop', 'restart'].filter((id) => document.getElementById(id).disabled),
      }));

    it('holds every button, counts the seconds from the third, and runs one compose down', async () => {
      const callsBefore = (await s.docker.calls()).length;
      const answered = s.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/stop', {
        timeout: 15_000,
      });
      const clickedAt = Date.now();
      // Two quick clicks, then one on Restart while Stop runs.
      await s.page.dblclick('#stop');
      await s.page.click('#restart', { force: true });

      // What the page shows, sampled until the answer: [ms since the click, its state].
      const seen = [];
      let done = false;
      answered.then(() => (done = true), () => (done = true));
      // Released one sample after the page showed "3 s", so that the last sample, which may
      // come after the answer, is not the only one that shows it.
      let released = false;
      while (!done) {
        const counted = seen.some(([, st]) => st.elapsed === '3 s');
        seen.push([Date.now() - clickedAt, await readPending(s.page)]);
        if (counted && !released) {
          released = true;
          await s.docker.release('stopped');
        }
        await sleep(100);
      }
      assert.equal((await answered).status(), 200);

      const during = seen.slice(0, -1);
      for (const [, st] of during) {
        assert.deepEqual([st.text, st.disabled], ['Working...', ['open', 'stop', 'restart']]);
      }
      const counted = during.filter(([, st]) => st.elapsed !== '');
      assert.ok(counted.length > 0, `no elapsed time in ${JSON.stringify(seen)}`);
      // Nothing before the third second; then whole seconds that count up.
      const [firstAt, first] = counted[0];
      assert.ok(firstAt >= 1900, `elapsed time shown after ${firstAt} ms`);
      assert.equal(first.elapsed, '2 s');
      const values = [...new Set(counted.map(([, st]) => st.elapsed))];
      assert.deepEqual(values, values.map((_, i) => `${i + 2} s`));
      assert.ok(values.length >= 2, `the elapsed time did not count: ${values}`);

      await waitFor(async () => (await readPending(s.page)).disabled.length === 0, {
        what: 'the buttons back',
      });
      assert.deepEqual(await readPending(s.page), { text: '', elapsed: '', disabled: [] });
      const sent = (await s.docker.calls())
        .slice(callsBefore)
        .filter((k) => !byRefresher(k));
      assert.deepEqual(sent.map((k) => k.argv), [DOWN]);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('the rows right after an action', () => {
    // The refresher takes a pass as soon as Docker has answered, and the page asks for the
    // snapshot once the action answers: the rows change within one Compose query.
    const PS_S = 0.3;
    const CASES = [
      { name: 'Stop', button: 'stop', before: 'running', after: product('off', 'stopped') },
      { name: 'Restart', button: 'restart', before: 'exited', after: product('ok', 'running') },
    ];
    let s;
    before(async () => {
      s = await startSession({
        envFile: true,
        docker: { container: RUNNING, behave: { 'compose-ps': { sleep_s: PS_S } } },
        browser,
      });
    });
    after(async () => {
      await s?.stop();
    });

    for (const c of CASES) {
      it(`${c.name}: within 1 s plus the listing's time of its answer`, async () => {
        await s.docker.setContainer(c.before);
        const before = c.before === 'running' ? product('ok', 'running') : product('off', 'exited');
        await expectRows(s.page, { ...DOCKER_UP, ...before, url: HTTPS_URL });

        const answered = s.page.waitForResponse(
          (r) => new URL(r.url()).pathname === `/api/${c.button}`,
          { timeout: 15_000 },
        );
        await s.page.click(`#${c.button}`);
        await answered;
        const answeredAt = Date.now();
        await expectRows(s.page, { ...DOCKER_UP, ...c.after, url: HTTPS_URL }, 9_000);
        const took = Date.now() - answeredAt;
        assert.ok(took <= 1000 + PS_S * 1000, `the rows changed ${took} ms after the answer`);
      });
    }
  });

  describe('a change of the snapshot', () => {
    // The page's 3 s refresh made ten minutes long: what the rows show comes from the `states`
    // event the app pushes through the poll channel when its snapshot changes.
    const LONG_MS = 600_000;
    let s;
    before(async () => {
      s = await startSession({
        envFile: true,
        docker: { container: RUNNING },
        browser,
        prepare: (context) =>
          context.addInitScript((longMs) => {
            const setInterval = window.setInterval;
            window.__intervals = [];
            window.setInterval = (fn, ms, ...rest) => {
              window.__intervals.push(ms);
              return setInterval(fn, ms === 3000 ? longMs : ms, ...rest);
            };
          }, LONG_MS),
      });
    });
    after(async () => {
      await s?.stop();
    });

    it('shows at once, with no wait for the page\'s own refresh', async () => {
      await expectRows(s.page, { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL });
      // The refresh is still asked for every 3 s, as a safety net.
      assert.ok((await s.page.evaluate(() => window.__intervals)).includes(3000));
      const steps = [
        { change: () => s.docker.setContainer('exited'), rows: product('off', 'exited') },
        { change: () => s.docker.setContainer('running'), rows: product('ok', 'running') },
      ];
      for (const step of steps) {
        await step.change();
        // The refresher's pass every 3 s with the double, then the next poll; with room for a
        // loaded machine, and still well within the refresher's 30 s net.
        await expectRows(s.page, { ...DOCKER_UP, ...step.rows, url: HTTPS_URL }, 10_000);
      }
      assert.deepEqual(s.errors, []);
    });
  });

  describe('with the server gone', () => {
    let s;
    before(async () => {
      s = await startSession({ envFile: true, docker: { container: RUNNING }, browser });
    });
    after(async () => {
      await s?.stop();
    });

    it('a click fails, the page says the app has closed, and its rows say unknown', async () => {
      const running = { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL };
      await expectRows(s.page, running);
      await s.app.kill();

      const failedAt = (p) => s.failures.filter((f) => new URL(f.url).pathname === p).length;
      await s.page.click('#restart');
      await waitFor(() => failedAt('/api/restart') > 0, { what: 'the restart request failing' });
      await waitFor(async () => (await readMessage(s.page)).text === ENDED, {
        what: 'the closed message',
      });

      const m = await readMessage(s.page);
      assert.deepEqual([m.cls, m.live], ['msg err', 'assertive']);
      // Nothing tells any more what runs.
      assert.deepEqual(await readRows(s.page), {
        dd: 'dot off',
        vd: 'unknown',
        dc: 'dot off',
        vc: 'unknown',
        url: HTTPS_URL,
      });
      const disabled = await s.page.$$eval('button', (bs) => bs.map((b) => b.disabled));
      assert.deepEqual(disabled, [true, true, true, true, true, true, true]);
    });
  });

  describe('an installation started from another window', () => {
    // A repeat over the configuration there is: the status page is served all along. Its start
    // takes long enough for a second page to be opened while it runs.
    let s;
    let second;
    before(async () => {
      s = await startSession({
        envFile: true,
        files: { 'images/k.tar': 'k' },
        docker: { container: RUNNING, behave: { 'compose-up': { sleep_s: 4 } } },
        browser,
      });
    });
    after(async () => {
      await second?.context.close();
      await s?.stop();
    });

    // The actions' buttons, whether each is enabled; the message line; the steps' texts.
    const ACTION_IDS = ['open', 'stop', 'restart'];
    const read = (page) =>
      page.evaluate((ids) => ({
        enabled: ids.map((id) => !document.getElementById(id).disabled),
        text: document.getElementById('m').textContent,
        cls: document.getElementById('m').className,
        steps: [...document.querySelectorAll('#steps .text')].map((e) => e.textContent),
      }), ACTION_IDS);
    const REPEAT = [
      'Preparing folders...',
      'Generating TLS certificate...',
      'Creating configuration...',
      'Existing configuration found -- keeping it.',
      'Loading image 1 of 1 (k.tar)...',
      'Starting the container...',
      'Done.',
    ];
    const STARTING = REPEAT.indexOf('Starting the container...');

    it('holds the actions while it runs, on a page served meanwhile too, and gives them back at its end', async () => {
      await expectRows(s.page, { ...DOCKER_UP, ...product('ok', 'running'), url: HTTPS_URL });
      assert.deepEqual((await read(s.page)).enabled, [true, true, true]);
      const r = await fetch(`${s.app.origin}/api/install`, { method: 'POST' });
      assert.equal((await r.json()).msg, '');
      await waitFor(async () => (await read(s.page)).steps.includes(REPEAT[STARTING]), {
        what: 'the start step',
      });
      assert.deepEqual((await read(s.page)).enabled, [false, false, false]);

      // Served while the container starts: the steps so far, and the actions held.
      second = await openPage(browser, s.app);
      const served = await second.page.evaluate(() => [pollFrom, servedAtEvent]);
      assert.ok(served[0] < served[1], `served at ${served}, not during the installation`);
      await waitFor(async () => (await read(second.page)).steps.length > STARTING, {
        what: 'the steps so far on the second page',
      });
      const during = await read(second.page);
      assert.deepEqual(during.steps.slice(0, STARTING + 1), REPEAT.slice(0, STARTING + 1));
      assert.deepEqual(during.enabled, [false, false, false]);

      for (const page of [s.page, second.page]) {
        await waitFor(async () => (await read(page)).enabled.every(Boolean), {
          timeout: 15_000,
          what: 'the actions back after the installation',
        });
        assert.deepEqual(await read(page), {
          enabled: [true, true, true],
          text: 'Done.',
          cls: 'msg ok',
          steps: REPEAT,
        });
      }
      await screenshot(s.page, 'status-after-install-elsewhere');
      assert.deepEqual([...s.errors, ...second.errors], []);
    });
  });
});
