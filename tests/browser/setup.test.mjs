// The set-up page of a product folder without .env, against the docker double: the prerequisite
// check and its answers, the page checking again until Docker and an archive are there, one check
// at a time, a first installation through to the status page, failures and a repeat, a second
// page joining a running installation, one installation at a time, no reload loop from an old
// "installed", and server texts kept as text.
//
// The check has no internal failure that a test can bring about honestly (listing `images` and
// running docker report trouble as results, not exceptions), so its "error" answer is not covered.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  startSession,
  launchBrowser,
  openPage,
  screenshot,
  waitFor,
  APP_VIEWPORT,
  mainLayout,
  pageExtent,
  startSessions,
  stopSessions,
} from './harness.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const INSTALL_DOCKER = 'Install Docker Desktop. This page checks again every few seconds.';
const START_DOCKER = 'Start Docker Desktop. This page checks again every few seconds.';
const BUSY = 'An installation is already running.';
const LOAD_ERR = 'open /x: no such file';
const ENGINE_DOWN = {
  rc: 1,
  stdout: '\n',
  stderr:
    'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. ' +
    'Is the docker daemon running?\n',
};
const portTaken = (id) =>
  'Error response from daemon: driver failed programming external connectivity on endpoint ' +
  `kestrune-kestrune-1 (${id}): Bind for 127.0.0.1:5009 failed: port is already allocated`;
const PORT_TAKEN = portTaken('0c5d1f8e9a7b3c2d4e6f8a9b1c3d5e7f9a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d');
// As the page shows it: the container's ID as Docker's listings show IDs, its first 12 digits.
const PORT_TAKEN_SHOWN = portTaken('0c5d1f8e9a7b');
// What Compose writes to stderr before its error when a start fails.
const COMPOSE_PROGRESS = [
  ' Network product_default  Creating',
  ' Network product_default  Created',
  ' Volume "product_data"  Creating',
  ' Volume "product_data"  Created',
  ' Container kestrune-kestrune-1  Creating',
  ' Container kestrune-kestrune-1  Created',
  ' Container kestrune-kestrune-1  Starting',
].join('\n');

// The first installation takes down an earlier one through a project folder of its own: a fresh
// folder under the app's temp folder, holding one named like the product folder.
const DOWN_V =
  'compose --project-directory <temp>/*/product -f <product>/docker-compose.yml ' +
  'down -v --remove-orphans';
const UP = 'compose up --pull never -d --remove-orphans';
const ENGINE = ['version', '--format', '{{.Server.Version}} {{.Server.Os}}'];
// Asked by the prerequisite check and the status refresher, not by an installation.
const CHECKS = new Set([
  JSON.stringify(['--version']),
  JSON.stringify(['compose', 'version']),
  JSON.stringify(ENGINE),
  JSON.stringify(['compose', 'ps', '--format', 'json']),
  // The refresher's question for the project's name, which its docker events child follows.
  JSON.stringify(['compose', 'config', '--format', 'json']),
]);
// Whether Docker holds the product's data: asked by the check and, once more, by a first
// installation before it clears anything. The Compose project's name, its containers (exited
// ones too), then its volumes.
const DATA_CHECK = [
  'compose --project-directory <temp>/*/product -f <product>/docker-compose.yml config --format json',
  'compose --project-directory <temp>/*/product -f <product>/docker-compose.yml ps -a --format json',
  'volume ls --filter label=com.docker.compose.project=product --format {{.Name}}',
];
const isDataCheck = (argv) =>
  argv[0] === 'volume' ||
  (argv[0] === 'compose' && argv[1] === '--project-directory' && argv.at(-1) !== '--remove-orphans');

const ONE_ARCHIVE = { 'images/k.tar': 'k' };

const DATA_HELD =
  'Kestrune is already installed in Docker, with its data. Installing again deletes that data.';
const INSTALL_BUTTON = 'Install and start';
const DELETE_BUTTON = 'Delete the data and install again';
const CONFIRM = `Press \u201c${DELETE_BUTTON}\u201d again within 10 s to delete the data.`;

// The warning line and the button's label.
const readWarning = (page) =>
  evaluate(page, () => {
    const w = document.getElementById('w');
    return { hidden: w.hidden, text: w.textContent, button: document.getElementById('go').textContent };
  });
const NO_WARNING = { hidden: true, text: '', button: INSTALL_BUTTON };
const WARNING = { hidden: false, text: DATA_HELD, button: DELETE_BUTTON };

// The message lines of installations: [text, class] per change of the line.
const plain = (text) => [text, 'msg'];
const FIRST_RUN_START = [
  plain('Working...'),
  plain('Preparing folders...'),
  plain('Clearing any previous installation...'),
  plain('Generating TLS certificate...'),
  plain('Creating configuration...'),
];
const REPEAT_START = [
  plain('Working...'),
  plain('Preparing folders...'),
  plain('Creating configuration...'),
  plain('Existing configuration found -- keeping it.'),
];
const LOADING_K = plain('Loading image 1 of 1 (k.tar)...');
const FINISH = [plain('Starting the container...'), plain('Done.'), ['Done. Opening...', 'msg ok']];

// Records every change of the message line, in every document the context loads, in `trace` as
// {doc: the page's heading, text, cls}. A poll answer may carry several events and show only the
// last; the record has them all. Each msg() sets the text, then the class: a class change
// completes the entry its text change began.
function messageTracer() {
  const trace = [];
  const prepare = async (context) => {
    await context.exposeBinding('__messageChanges', (_source, entries) => trace.push(...entries));
    await context.addInitScript(() => {
      new MutationObserver((records) => {
        const m = document.getElementById('m');
        if (!m) return;
        const doc = document.querySelector('.main h2')?.textContent;
        const mine = records.filter((r) => r.target === m);
        const classes = mine.filter((r) => r.type === 'attributes');
        const out = [];
        for (const r of mine) {
          if (r.type === 'childList') {
            out.push({ doc, text: r.addedNodes[0]?.textContent ?? '', cls: null });
          } else {
            const next = classes[classes.indexOf(r) + 1];
            const cls = next ? next.oldValue : m.className;
            const last = out[out.length - 1];
            if (last && last.cls === null) last.cls = cls;
            else out.push({ doc, text: null, cls });
          }
        }
        if (out.length) window.__messageChanges(out);
      }).observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['class'],
        attributeOldValue: true,
      });
    });
  };
  // [text, class] of each change while the set-up page was shown.
  const setupLines = () => trace.filter((e) => e.doc === 'Set up').map((e) => [e.text, e.cls]);
  return { trace, prepare, setupLines };
}

// Records the list of steps each time it changes, in every document the context loads, as
// {doc: a number per document, at: the page's clock in ms, steps: [{text, mark, time, current}]}.
// The events of one poll answer are delivered in one go, so they make one record.
function stepsTracer() {
  const trace = [];
  const prepare = async (context) => {
    await context.exposeBinding('__stepsChanged', (_source, entry) => trace.push(entry));
    await context.addInitScript(() => {
      const doc = Math.random();
      new MutationObserver(() => {
        const list = document.getElementById('steps');
        if (!list) return;
        const steps = [...list.children].map((li) => ({
          text: li.querySelector('.text')?.textContent,
          mark: li.querySelector('.mark')?.textContent,
          time: li.querySelector('.time')?.textContent,
          current: li.getAttribute('aria-current') === 'step',
        }));
        window.__stepsChanged({ doc, at: performance.now(), steps });
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
  };
  // The records of each set-up document, in the order they were loaded.
  const documents = () => {
    const docs = new Map();
    for (const e of trace) {
      if (!docs.has(e.doc)) docs.set(e.doc, []);
      docs.get(e.doc).push(e);
    }
    return [...docs.values()];
  };
  return { prepare, documents };
}

async function startTraced(options) {
  const tracer = messageTracer();
  const steps = stepsTracer();
  const s = await startSession({
    ...options,
    prepare: async (context) => {
      await tracer.prepare(context);
      await steps.prepare(context);
    },
  });
  return Object.assign(s, { setupLines: tracer.setupLines, stepRecords: steps.documents });
}

async function openTraced(browser, app) {
  const tracer = messageTracer();
  const view = await openPage(browser, app, { prepare: tracer.prepare });
  return Object.assign(view, { setupLines: tracer.setupLines });
}

const CHECK = '\u2713';
// A step that has ended, with its duration in whole seconds when the page saw it begin.
const ended = (text, timed = true) => ({ text, mark: CHECK, time: timed ? /^\d+ s$/ : '', current: false });

// Compares steps with expectations whose time may be a pattern.
function assertSteps(steps, want, what) {
  const shown = steps.map((st, i) => {
    const w = want[i];
    return w && w.time instanceof RegExp && w.time.test(st.time) ? { ...st, time: w.time } : st;
  });
  assert.deepEqual(shown, want, what);
}

// Reads the page, or undefined while it is between documents.
async function evaluate(page, fn) {
  try {
    return await page.evaluate(fn);
  } catch (e) {
    if (/context was destroyed|navigat/i.test(String(e))) return undefined;
    throw e;
  }
}

const readSetup = (page) =>
  evaluate(page, () => {
    const el = (id) => document.getElementById(id);
    return {
      d1: el('d1').className,
      v1: el('v1').textContent,
      d2: el('d2').className,
      v2: el('v2').textContent,
      go: el('go').disabled ? 'disabled' : 'enabled',
      text: el('m').textContent,
      cls: el('m').className,
    };
  });

// Waits until the prerequisite rows have their answer, and returns the whole state then.
async function checkedState(page, timeout = 10_000) {
  return waitFor(
    async () => {
      const st = await readSetup(page);
      return st && st.v1 !== 'checking...' && st.v2 !== 'checking...' ? st : undefined;
    },
    { timeout, what: 'the prerequisite result' },
  );
}

const READY = {
  d1: 'dot ok',
  v1: 'ready',
  d2: 'dot ok',
  v2: 'found',
  go: 'enabled',
  text: '',
  cls: 'msg',
};
const NOT_INSTALLED = {
  d1: 'dot warn',
  v1: 'not installed',
  go: 'disabled',
  text: INSTALL_DOCKER,
  cls: 'msg err',
};
const NOT_RUNNING = {
  d1: 'dot warn',
  v1: 'not running',
  go: 'disabled',
  text: START_DOCKER,
  cls: 'msg err',
};
const NO_ARCHIVE = { d2: 'dot warn', v2: 'missing', go: 'disabled' };
// The Docker Desktop row and the message for each other state of the engine.
const engineDown = (v1, text) => ({ d1: 'dot warn', v1, go: 'disabled', text, cls: 'msg err' });
const NO_COMPOSE = engineDown(
  'Compose missing',
  'Docker Compose is missing. Repair or reinstall Docker Desktop.',
);
const STARTING = engineDown(
  'starting',
  'Docker Desktop is starting. This page checks again every few seconds.',
);
const NO_ACCESS = engineDown(
  'no access',
  'Your user may not use Docker. Add it to the docker-users group (on Linux: the docker group), ' +
    'then sign out and in again.',
);
const WINDOWS_CONTAINERS = engineDown(
  'Windows containers',
  'Docker Desktop runs Windows containers. Switch it to Linux containers from its tray menu.',
);
const NOT_ANSWERING = engineDown('not answering', 'Docker does not answer. Restart Docker Desktop.');

// What server text may have turned into: elements on the message line, images, a ran handler.
const injected = (page) =>
  page.evaluate(() => ({
    inMessage: document.getElementById('m').children.length,
    images: document.querySelectorAll('img').length,
    pwned: window.__pwned,
  }));
const NOTHING_INJECTED = { inMessage: 0, images: 0, pwned: undefined };

const heading = (page) => evaluate(page, () => document.querySelector('.main h2')?.textContent);

async function waitForStatusPage(page) {
  await waitFor(async () => (await heading(page)) === 'Status', {
    timeout: 15_000,
    what: 'the status page',
  });
}

async function waitForLine(s, pred, what) {
  return waitFor(() => s.setupLines().find(pred), { timeout: 15_000, what });
}

const lastSetupLine = (s) => s.setupLines().at(-1);

// Besides the checks, the refresher keeps a docker events child once the installation is done.
// The questions about the product's data are left out unless `dataChecks`.
const installCalls = async (docker, { dataChecks = false } = {}) =>
  (await docker.calls()).filter(
    (k) =>
      !CHECKS.has(JSON.stringify(k.argv)) &&
      (dataChecks || !isDataCheck(k.argv)) &&
      k.argv[0] !== 'events',
  );

// The installations' docker command lines, archives by file name, the product folder as
// <product> and a folder made in the app's temp folder as <temp>/*.
async function installSteps(s, options) {
  const product = await fs.realpath(s.folder.product);
  const shown = (arg) => {
    if (arg.startsWith(product + path.sep)) return `<product>${arg.slice(product.length)}`;
    if (!arg.startsWith(s.folder.temp + path.sep)) return arg;
    const [, ...below] = path.relative(s.folder.temp, arg).split(path.sep);
    return ['<temp>', '*', ...below].join('/');
  };
  return (await installCalls(s.docker, options)).map((k) =>
    k.argv[0] === 'load' ? `load ${path.basename(k.argv[2])}` : k.argv.map(shown).join(' '),
  );
}

// How many times the docker double was asked `argv`.
const callCount = async (docker, argv) =>
  (await docker.calls()).filter((k) => JSON.stringify(k.argv) === JSON.stringify(argv)).length;

const checkRequests = (view) =>
  view.requests.filter((r) => new URL(r.url).pathname === '/api/check_prereqs');

const documents = (view) => view.requests.filter((r) => r.type === 'document');

async function events(app) {
  const r = await fetch(`${app.origin}/api/poll?since=0`);
  return (await r.json()).events;
}

async function waitForOutcome(app) {
  return waitFor(
    async () => (await events(app)).find((e) => e.fn === 'installed' || e.fn === 'failed'),
    { timeout: 15_000, what: 'the installation to end' },
  );
}

// The groups below run side by side, each against its own app; the cases within a group run in
// order (they would inherit the concurrency otherwise).
const IN_ORDER = { concurrency: false };

describe('set-up page', { timeout: 90_000, concurrency: true }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  describe('a first installation, end to end', IN_ORDER, () => {
    let s;
    let productDir;
    before(async () => {
      s = await startTraced({
        browser,
        files: { 'images/a.tar': 'a', 'images/B.tar': 'B' },
        // The check held, so that "checking..." is there to be seen; each step slow enough to
        // have its own poll.
        docker: {
          behave: {
            version: { when_exists: 'checked' },
            'compose-down': { sleep_s: 1.2 },
            load: { sleep_s: 1.2 },
            'compose-up': { sleep_s: 1.2 },
          },
        },
      });
      productDir = await fs.realpath(s.folder.product);
    });
    after(async () => {
      await s?.stop();
    });

    it('checks the prerequisites, then offers the installation', async () => {
      assert.deepEqual(await readSetup(s.page), {
        d1: 'dot',
        v1: 'checking...',
        d2: 'dot',
        v2: 'checking...',
        go: 'disabled',
        text: '',
        cls: 'msg',
      });
      await s.docker.release('checked');
      assert.deepEqual(await checkedState(s.page), READY);

      const layout = await mainLayout(s.page);
      assert.deepEqual(layout, [
        { tag: 'h2', cls: '', id: '', text: 'Set up', buttons: [] },
        {
          tag: 'div',
          cls: 'hint',
          id: '',
          text:
            'This loads the container image, creates the configuration and starts the Kestrune ' +
            'on this machine. It takes a few minutes.',
          buttons: [],
        },
        { tag: 'div', cls: 'row', id: '', text: ['', 'Docker Desktop', 'ready'], buttons: [] },
        { tag: 'div', cls: 'row', id: '', text: ['', 'Container image', 'found'], buttons: [] },
        { tag: 'div', cls: 'msg err', id: 'w', text: '', buttons: [] },
        {
          tag: 'div',
          cls: 'btns',
          id: '',
          text: 'Install and start',
          // Restore stays hidden while the folder holds no readable backup.
          buttons: ['go|primary|Install and start', 'restore||'],
        },
        { tag: 'div', cls: 'msg', id: 'm', text: '', buttons: [] },
        { tag: 'ol', cls: 'steps', id: 'steps', text: '', buttons: [] },
        { tag: 'pre', cls: 'log', id: 'log', text: '', buttons: [] },
        { tag: 'div', cls: 'bar', id: '', text: 'build kestrune-b02', buttons: [] },
      ]);
      assert.deepEqual(await pageExtent(s.page), APP_VIEWPORT);
      await screenshot(s.page, 'setup');
    });

    it('shows each step, then reloads into the status page: the container runs', async () => {
      await s.page.click('#go');
      await waitForStatusPage(s.page);

      assert.deepEqual(s.setupLines(), [
        ...FIRST_RUN_START,
        plain('Loading image 1 of 2 (B.tar)...'),
        plain('Loading image 2 of 2 (a.tar)...'),
        ...FINISH,
      ]);
      // Every progress message is a step of its own, ended with its duration, also those that
      // one poll brought together.
      const [records] = s.stepRecords();
      assertSteps(
        records.at(-1).steps,
        [
          ...FIRST_RUN_START.slice(1).map(([t]) => ended(t)),
          ended('Loading image 1 of 2 (B.tar)...'),
          ended('Loading image 2 of 2 (a.tar)...'),
          ended('Starting the container...'),
          ended('Done.'),
        ],
        'the steps at the end',
      );
      const added = records.map((r, i) => r.steps.length - (records[i - 1]?.steps.length ?? 0));
      assert.ok(Math.max(...added) >= 2, `no poll brought two steps at once: ${added}`);
      // One reload, once /api/finish was asked.
      const order = s.requests
        .filter((r) => r.type === 'document' || new URL(r.url).pathname === '/api/finish')
        .map((r) => `${r.method} ${new URL(r.url).pathname}`);
      assert.deepEqual(order, ['GET /', 'POST /api/finish', 'GET /']);

      const calls = await installCalls(s.docker);
      const images = path.join(productDir, 'images');
      assert.deepEqual(calls.slice(1).map((k) => k.argv), [
        ['load', '-i', path.join(images, 'B.tar')],
        ['load', '-i', path.join(images, 'a.tar')],
        UP.split(' '),
      ]);
      assert.deepEqual((await installSteps(s))[0], DOWN_V);
      for (const k of calls) assert.equal(k.cwd, productDir, `cwd of ${k.argv.join(' ')}`);
      // The clearing's own project folder is gone again, and it left nothing beside it.
      const project = calls[0].argv[2];
      assert.equal(path.dirname(path.dirname(project)), s.folder.temp);
      assert.deepEqual(
        (await fs.readdir(s.folder.temp)).filter((f) => f !== path.basename(s.app.traceFile)),
        [],
      );

      const rows = async () =>
        evaluate(s.page, () =>
          ['dd', 'vd', 'dc', 'vc'].map((id) => {
            const el = document.getElementById(id);
            return id.startsWith('d') ? el.className : el.textContent;
          }),
        );
      const want = ['dot ok', 'running', 'dot ok', 'running'];
      await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(want), {
        timeout: 10_000,
        what: 'the status rows to show running',
      }).catch(() => {});
      assert.deepEqual(await rows(), want);
      await screenshot(s.page, 'setup-done');
      assert.deepEqual(s.errors, []);
    });
  });

  describe('the steps of a slow installation, and a reload in the middle', IN_ORDER, () => {
    // The page is reloaded while the old installation is cleared, before the configuration that
    // turns "/" into the status page exists.
    const [[PREPARING], [CLEARING], ...LATER_START] = FIRST_RUN_START.slice(1);
    const LOADING = LOADING_K[0];
    let s;
    before(async () => {
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        // The clearing is held past the tick, the stale answer and the reload with its own
        // check, the load until its step has ticked twice.
        docker: {
          behave: { 'compose-down': { when_exists: 'cleared' }, load: { when_exists: 'loaded' } },
        },
      });
      await checkedState(s.page);
    });
    after(async () => {
      await s?.stop();
    });

    // The records of document `doc` from the one where `text` is first the current step.
    const fromCurrent = (doc, text) => {
      const records = s.stepRecords()[doc] ?? [];
      const i = records.findIndex((r) => r.steps.at(-1)?.text === text && r.steps.at(-1).current);
      return i < 0 ? undefined : records.slice(i);
    };
    // The times the current step showed, each with the page's ms since it began.
    const ticks = (records) => {
      const begun = records[0].at;
      const text = records[0].steps.at(-1).text;
      return records
        .filter((r) => r.steps.at(-1)?.text === text && r.steps.at(-1).current)
        .map((r) => [r.at - begun, r.steps.at(-1).time]);
    };
    const assertTicking = (shown, what) => {
      const counted = shown.filter(([, t]) => t !== '');
      assert.ok(counted.length >= 2, `${what}: ${JSON.stringify(shown)}`);
      // Nothing in its first second, then whole seconds that count up.
      assert.ok(counted[0][0] >= 950, `${what}: a time after ${counted[0][0]} ms`);
      assert.deepEqual(counted.map(([, t]) => t), counted.map((_, i) => `${i + 1} s`), what);
    };

    it('shows the current step with a time that ticks from its second second', async () => {
      await s.page.click('#go');
      const records = await waitFor(
        () => {
          const r = fromCurrent(0, CLEARING);
          return r && ticks(r).some(([, t]) => t === '2 s') ? r : undefined;
        },
        { timeout: 15_000, what: 'the clearing step to tick' },
      );
      assertTicking(ticks(records), 'the clearing step');
      assertSteps(records.at(-1).steps.slice(0, -1), [ended(PREPARING)], 'the step before it');
      assert.equal((await readSetup(s.page)).go, 'disabled');
    });

    it('shows each event once when polls overlap', async () => {
      // A poll that took longer than the interval answers after the next one was sent: its
      // events were delivered already.
      const lines = s.setupLines().length;
      await s.page.evaluate(async () =>
        Poll.answered({ ok: true, answer: await (await fetch('/api/poll?since=0')).json() }),
      );
      assert.deepEqual(s.setupLines().slice(lines), []);
      assert.equal((await readSetup(s.page)).text, CLEARING);
    });

    it('rebuilds the list after a reload, without times for what came before the page', async () => {
      await s.page.reload();
      // The page's own check finds everything ready; the installation still holds the button.
      const st = await checkedState(s.page);
      assert.deepEqual(st, { ...READY, go: 'disabled', text: CLEARING });
      assert.deepEqual(s.stepRecords()[1].at(-1).steps, [
        ended(PREPARING, false),
        { text: CLEARING, mark: '', time: '', current: true },
      ]);

      await s.docker.release('cleared');
      await waitFor(
        () => {
          const r = fromCurrent(1, LOADING);
          return r && ticks(r).some(([, t]) => t === '2 s') ? r : undefined;
        },
        { timeout: 15_000, what: 'the loading step to tick' },
      );
      await s.docker.release('loaded');
      await waitForStatusPage(s.page);
      const records = s.stepRecords()[1];
      // The step that began before the page never had a time; the later ones did.
      assert.ok(records.every((r) => r.steps.every((x) => x.text !== CLEARING || x.time === '')));
      assertTicking(ticks(fromCurrent(1, LOADING)), 'the loading step');
      assertSteps(records.at(-1).steps, [
        ended(PREPARING, false),
        ended(CLEARING, false),
        ...LATER_START.map(([t]) => ended(t)),
        ended(LOADING),
        ended('Starting the container...'),
        ended('Done.'),
      ]);
      // The load, timed by the page between the polls that brought its start and its end: at
      // least the last time it showed while it ran, and within a second of it.
      const shown = ticks(fromCurrent(1, LOADING)).filter(([, t]) => t !== '');
      const last = Number.parseInt(shown.at(-1)[1], 10);
      assert.ok(
        [`${last} s`, `${last + 1} s`].includes(records.at(-1).steps.at(-3).time),
        `the load took ${records.at(-1).steps.at(-3).time} after it showed ${last} s`,
      );
      assert.deepEqual(s.errors, []);
    });
  });

  describe('poll answers that come late', IN_ORDER, () => {
    // Each answer takes longer than the poll interval, so the next poll asks from the same place
    // and the same events arrive twice.
    const DELAY_MS = 1500;
    let s;
    const delivered = [];
    before(async () => {
      // The load is held until some events have come twice.
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        docker: { behave: { load: { when_exists: 'loaded' } } },
      });
      await s.context.route(
        (url) => url.pathname === '/api/poll',
        async (route) => {
          const response = await route.fetch();
          const body = await response.json();
          const first = body.next - body.events.length;
          body.events.forEach((e, i) => e.fn === 'progress' && delivered.push(first + i));
          await sleep(DELAY_MS);
          await route.fulfill({ response, json: body });
        },
      );
      await checkedState(s.page);
    });
    after(async () => {
      // A poll held back here when the session closes would fail after the test has ended.
      await s?.context.unrouteAll({ behavior: 'ignoreErrors' });
      await s?.stop();
    });

    it('list each step once', async () => {
      await s.page.click('#go');
      await s.docker.reached('loaded');
      await waitFor(() => delivered.length > new Set(delivered).size, {
        timeout: 15_000,
        what: 'an event that came twice',
      });
      await s.docker.release('loaded');
      await waitForStatusPage(s.page);
      const [records] = s.stepRecords();
      assertSteps(records.at(-1).steps, [
        ...FIRST_RUN_START.slice(1).map(([t]) => ended(t)),
        ended(LOADING_K[0]),
        ended('Starting the container...'),
        ended('Done.'),
      ]);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('prerequisite results', IN_ORDER, () => {
    // `asks`: the docker commands the check runs, in order; the engine only once the program
    // and its Compose plugin answer.
    const TOOL = ['--version', 'compose version'];
    const CASES = [
      {
        name: 'docker is missing',
        files: ONE_ARCHIVE,
        behave: { version: { rc: 127, stderr: 'docker: not found' } },
        want: { ...READY, ...NOT_INSTALLED },
        asks: ['--version'],
      },
      {
        name: 'docker runs but compose does not',
        files: ONE_ARCHIVE,
        behave: { 'compose-version': { rc: 1, stderr: "'compose' is not a docker command." } },
        want: { ...READY, ...NO_COMPOSE },
        asks: TOOL,
      },
      {
        name: 'the engine starting',
        files: ONE_ARCHIVE,
        behave: {
          engine: {
            rc: 1,
            stderr:
              'request returned 500 Internal Server Error for API route and version ' +
              'http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.44/version, check if the ' +
              'server supports the requested API version\n',
          },
        },
        want: { ...READY, ...STARTING },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        name: 'a user without access to the engine',
        files: ONE_ARCHIVE,
        behave: {
          engine: {
            rc: 1,
            stderr:
              'error during connect: Get "http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.46/' +
              'version": open //./pipe/dockerDesktopLinuxEngine: Access is denied.\n',
          },
        },
        want: { ...READY, ...NO_ACCESS },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        name: 'Docker Desktop on Windows containers',
        files: ONE_ARCHIVE,
        behave: { engine: { stdout: '27.4.0 windows\n' } },
        want: { ...READY, ...WINDOWS_CONTAINERS },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        // The engine query's 15 s time-out.
        name: 'the engine does not answer in time',
        files: ONE_ARCHIVE,
        behave: { engine: { hang: true } },
        want: { ...READY, ...NOT_ANSWERING },
        asks: [...TOOL, ENGINE.join(' ')],
        timeout: 30_000,
      },
      {
        name: 'the engine does not answer',
        files: ONE_ARCHIVE,
        behave: { engine: ENGINE_DOWN },
        want: { ...READY, ...NOT_RUNNING },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        name: 'the engine answers without a version',
        files: ONE_ARCHIVE,
        behave: { engine: { stdout: ' \n' } },
        want: { ...READY, ...NOT_RUNNING },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        name: 'no image archive (only other files and a hidden one)',
        files: { 'images/readme.txt': 'x', 'images/.partial.tar': 'x', 'image.tar': 'x' },
        want: { ...READY, ...NO_ARCHIVE },
        asks: [...TOOL, ENGINE.join(' ')],
      },
      {
        name: 'neither',
        behave: { version: { rc: 127 } },
        want: { ...READY, ...NOT_INSTALLED, ...NO_ARCHIVE },
        asks: ['--version'],
      },
    ];
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        browser,
        files: c.files,
        docker: { behave: c.behave },
      }));
    });
    after(() => stopSessions(sessions));

    it('show the dots, texts, message and button for each answer', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          assert.deepEqual(await checkedState(s.page, c.timeout), c.want, c.name);
          if (c.name === 'the engine does not answer') await screenshot(s.page, 'setup-engine-not-running');
          // The first check's commands (the page asks again later while something is missing).
          const asked = (await s.docker.calls()).map((k) => k.argv.join(' '));
          assert.deepEqual(asked.slice(0, c.asks.length), c.asks, c.name);
          assert.deepEqual(s.errors, [], c.name);
        }),
      );
    });
  });

  describe('a page that waits for Docker or an archive', IN_ORDER, () => {
    // Each case starts with something missing, then `change` brings it about, and the page,
    // checking again by itself, shows `want` without a reload. `first` runs before the change.
    const CASES = [
      {
        name: 'the engine starts',
        files: ONE_ARCHIVE,
        behave: { engine: ENGINE_DOWN },
        waiting: { ...READY, ...NOT_RUNNING },
        change: (s) => s.docker.behave('engine', null),
        want: READY,
      },
      {
        name: 'docker is installed',
        files: ONE_ARCHIVE,
        behave: { version: { rc: 127 } },
        waiting: { ...READY, ...NOT_INSTALLED },
        change: (s) => s.docker.behave('version', null),
        want: READY,
      },
      {
        name: 'an archive is copied in',
        waiting: { ...READY, ...NO_ARCHIVE },
        change: (s) => addArchive(s),
        want: READY,
      },
      {
        // Another window started an installation that failed: its text is not Docker's message,
        // so it stays when the check turns true.
        name: 'an archive is copied in after a failed start',
        behave: { 'compose-up': { rc: 1, stderr: `${PORT_TAKEN}\n` } },
        waiting: { ...READY, ...NO_ARCHIVE },
        first: async (s) => {
          const r = await fetch(`${s.app.origin}/api/install`, { method: 'POST' });
          assert.equal((await r.json()).msg, '');
          await waitFor(async () => (await readSetup(s.page)).cls === 'msg err', {
            timeout: 15_000,
            what: 'the failure',
          });
        },
        change: (s) => addArchive(s),
        want: { ...READY, text: `Start failed: ${PORT_TAKEN_SHOWN}\n`, cls: 'msg err' },
      },
    ];
    const addArchive = async (s) => {
      await fs.mkdir(path.join(s.folder.product, 'images'), { recursive: true });
      await fs.writeFile(path.join(s.folder.product, 'images', 'k.tar'), 'k');
    };
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        browser,
        files: c.files,
        docker: { behave: c.behave },
      }));
    });
    after(() => stopSessions(sessions));

    it('picks up the change, then stops checking', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          assert.deepEqual(await checkedState(s.page), c.waiting, c.name);
          await c.first?.(s);
          await c.change(s);
          const st = await waitFor(
            async () => {
              const now = await readSetup(s.page);
              return now.v1 === 'ready' && now.v2 === 'found' ? now : undefined;
            },
            // One check every 5 s, then up to a poll's second until the page has the answer.
            { timeout: 10_000, what: `the page to see that ${c.name}` },
          );
          assert.deepEqual(st, c.want, c.name);
          const asked = checkRequests(s).length;
          assert.ok(asked >= 2, `${c.name}: ${asked} checks asked`);

          // Nothing is missing any more: no further checks.
          await sleep(6000);
          assert.equal(checkRequests(s).length, asked, c.name);
          assert.equal(documents(s).length, 1, c.name);
          assert.deepEqual(s.errors, [], c.name);
        }),
      );
    });
  });

  describe('twenty check requests at once', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startSession({ browser, files: ONE_ARCHIVE, docker: true });
      // Its own check found everything, so the page asks no more by itself.
      assert.deepEqual(await checkedState(s.page), READY);
    });
    after(async () => {
      await s?.stop();
    });

    const prereqResults = async () => (await events(s.app)).filter((e) => e.fn === 'prereqResult');
    const burst = (n) =>
      Promise.all(
        Array.from({ length: n }, async (_, i) => {
          const r = await fetch(`${s.app.origin}/api/check_prereqs`, {
            method: 'POST',
            ...(i % 2 ? { headers: { Origin: s.app.origin } } : {}),
          });
          return [r.status, (await r.json()).msg];
        }),
      );

    it('start one check while the engine is slow; its result reaches the page', async () => {
      const results = (await prereqResults()).length;
      const engineCalls = await callCount(s.docker, ENGINE);
      const versionCalls = await callCount(s.docker, ['--version']);
      // Held until all the requests are answered.
      await s.docker.hold('engine', {}, 'asked');

      const answers = await burst(20);
      assert.deepEqual(new Set(answers.map(JSON.stringify)), new Set([JSON.stringify([200, ''])]));
      await s.docker.reached('asked');
      await s.docker.release('asked');
      const evs = await waitFor(
        async () => {
          const now = await prereqResults();
          return now.length > results ? now : undefined;
        },
        { timeout: 10_000, what: 'the check to end' },
      );
      assert.equal(await callCount(s.docker, ENGINE), engineCalls + 1);
      assert.equal(await callCount(s.docker, ['--version']), versionCalls + 1);
      assert.equal(evs.length, results + 1);
      assert.deepEqual(JSON.parse(evs.at(-1).arg), {
        docker: true,
        tool: true,
        engine: 'running',
        images: true,
        data: false,
      });

      // Once it has ended, a request starts a new one.
      await s.docker.behave('engine', null);
      await burst(1);
      await waitFor(async () => (await prereqResults()).length > results + 1, {
        what: 'the next check to end',
      });
      assert.equal(await callCount(s.docker, ENGINE), engineCalls + 2);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('an image load failure, then a repeat', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        docker: { behave: { load: { rc: 1, stderr: LOAD_ERR } } },
      });
      await checkedState(s.page);
    });
    after(async () => {
      await s?.stop();
    });

    it('shows the failure in red and offers the button again', async () => {
      await s.page.click('#go');
      await waitForLine(s, ([, cls]) => cls === 'msg err', 'the failure');
      assert.deepEqual(s.setupLines(), [
        ...FIRST_RUN_START,
        LOADING_K,
        [`Image load failed: ${LOAD_ERR}`, 'msg err'],
      ]);
      const st = await readSetup(s.page);
      assert.deepEqual(
        [st.text, st.cls, st.go],
        [`Image load failed: ${LOAD_ERR}`, 'msg err', 'enabled'],
      );
    });

    it('runs the repeat as a later installation that keeps the configuration', async () => {
      await s.docker.behave('load', null);
      const before = s.setupLines().length;
      await s.page.click('#go');
      await waitForStatusPage(s.page);
      assert.deepEqual(s.setupLines().slice(before), [...REPEAT_START, LOADING_K, ...FINISH]);

      // The old installation was cleared away once, by the first run only.
      assert.deepEqual(await installSteps(s), [
        DOWN_V,
        'load k.tar',
        'load k.tar',
        UP,
      ]);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('a failure text holding markup', IN_ORDER, () => {
    let s;
    let again;
    before(async () => {
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        docker: { behave: { 'compose-up': { rc: 1, stderr: MARKUP } } },
      });
      await checkedState(s.page);
    });
    after(async () => {
      await again?.context.close();
      await s?.stop();
    });

    it('shows as text', async () => {
      await s.page.click('#go');
      await waitForLine(s, ([, cls]) => cls === 'msg err', 'the failure');
      assert.deepEqual(lastSetupLine(s), [`Start failed: ${MARKUP}`, 'msg err']);
      assert.deepEqual(await injected(s.page), NOTHING_INJECTED);
    });

    it('is no news to a set-up page opened later', async () => {
      // The failed run left .env behind; without it the folder gets the set-up page again.
      await fs.rm(path.join(s.folder.product, '.env'));
      again = await openTraced(browser, s.app);
      assert.equal(await heading(again.page), 'Set up');
      // The installation ended before the page was served: only its own check shows.
      const st = await checkedState(again.page);
      assert.deepEqual(st, READY);
      assert.deepEqual(again.setupLines(), []);
      assert.deepEqual(await injected(again.page), NOTHING_INJECTED);
      assert.deepEqual([...s.errors, ...again.errors], []);
    });
  });

  describe('a start failure after Compose\'s progress lines', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        docker: {
          behave: { 'compose-up': { rc: 1, stderr: `${COMPOSE_PROGRESS}\n${PORT_TAKEN}\n` } },
        },
      });
      await checkedState(s.page);
    });
    after(async () => {
      await s?.stop();
    });

    it('shows Docker\'s error whole, without the progress lines', async () => {
      await s.page.click('#go');
      await waitForLine(s, ([, cls]) => cls === 'msg err', 'the failure');
      assert.deepEqual(lastSetupLine(s), [`Start failed: ${PORT_TAKEN_SHOWN}\n`, 'msg err']);
      assert.equal((await readSetup(s.page)).go, 'enabled');
      assert.deepEqual(s.errors, []);
    });
  });

  describe('a click during "Done. Opening..."', IN_ORDER, () => {
    let s;
    let releaseFinish;
    const finishHeld = new Promise((resolve) => (releaseFinish = resolve));
    before(async () => {
      s = await startTraced({ browser, files: ONE_ARCHIVE, docker: true });
      // The page stays on "Done. Opening..." until the test lets /api/finish through.
      await s.context.route(
        (url) => url.pathname === '/api/finish',
        async (route) => {
          await finishHeld;
          await route.continue();
        },
      );
      await checkedState(s.page);
    });
    after(async () => {
      releaseFinish();
      await s?.context.unrouteAll({ behavior: 'ignoreErrors' });
      await s?.stop();
    });

    it('starts no second installation: the button stays disabled until the status page', async () => {
      // Each change of the button's state from here on, and each prerequisite result delivered.
      await s.page.evaluate(() => {
        window.__goEnabled = [];
        window.__prereqResults = 0;
        const go = document.getElementById('go');
        new MutationObserver(() => window.__goEnabled.push(!go.disabled)).observe(go, {
          attributes: true,
          attributeFilter: ['disabled'],
        });
        const result = Install.prereqResult;
        Install.prereqResult = (j) => {
          window.__prereqResults += 1;
          result(j);
        };
      });
      await s.page.click('#go');
      await waitForLine(s, ([text]) => text === 'Done. Opening...', '"Done. Opening..."');

      // A check again meanwhile, its result delivered; then clicks on the button.
      await s.page.evaluate(() => Poll.post('/api/check_prereqs'));
      await waitFor(() => evaluate(s.page, () => window.__prereqResults > 0), {
        what: 'a prerequisite result',
      });
      assert.equal((await readSetup(s.page)).go, 'disabled');
      // A poll answer that comes late brings every event again, the installation's own too.
      await s.page.evaluate(async () =>
        Poll.answered({ ok: true, answer: await (await fetch('/api/poll?since=0')).json() }),
      );
      assert.deepEqual(await readSetup(s.page), {
        ...READY,
        go: 'disabled',
        text: 'Done. Opening...',
        cls: 'msg ok',
      });
      for (let i = 0; i < 3; i++) {
        await s.page.click('#go', { force: true, timeout: 1000 }).catch(() => {});
        await sleep(500);
      }
      // Long enough for a second installation against the double to load and start.
      await sleep(2000);
      assert.deepEqual(await evaluate(s.page, () => window.__goEnabled.filter((on) => on)), []);

      releaseFinish();
      await waitForStatusPage(s.page);
      await sleep(1000);
      assert.deepEqual(await installSteps(s), [DOWN_V, 'load k.tar', UP]);
      const asked = (p) => s.requests.filter((r) => new URL(r.url).pathname === p).length;
      assert.deepEqual([asked('/api/install'), asked('/api/finish')], [1, 1]);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('a second page opened during an installation', IN_ORDER, () => {
    let s;
    let second;
    before(async () => {
      // Opened while the old installation is cleared, before the new configuration exists: the
      // clearing is held until the second page has made its check.
      s = await startTraced({
        browser,
        files: ONE_ARCHIVE,
        docker: { behave: { 'compose-down': { when_exists: 'cleared' } } },
      });
      await checkedState(s.page);
    });
    after(async () => {
      await second?.context.close();
      await s?.stop();
    });

    it('replays the steps so far, then shows its own check, then follows along', async () => {
      const CLEARING = FIRST_RUN_START[2];
      await s.page.click('#go');
      await waitForLine(s, ([text]) => text === CLEARING[0], 'the clearing step');
      await s.docker.reached('cleared');
      // The second page's own check finds no docker, unlike the first page's.
      await s.docker.behave('version', { rc: 127 });
      second = await openTraced(browser, s.app);

      const replayed = [plain('Preparing folders...'), CLEARING];
      const own = [INSTALL_DOCKER, 'msg err'];
      await waitForLine(second, ([text]) => text === INSTALL_DOCKER, 'its own check result');
      // Docker is back before the pages check again, so no further message comes from a check.
      await s.docker.behave('version', null);
      assert.deepEqual(second.setupLines(), [...replayed, own]);
      const st = await readSetup(second.page);
      assert.deepEqual(
        [st.d1, st.v1, st.d2, st.v2, st.go],
        ['dot warn', 'not installed', 'dot ok', 'found', 'disabled'],
      );

      await s.docker.release('cleared');
      await waitForStatusPage(second.page);
      assert.deepEqual(second.setupLines(), [
        ...replayed,
        own,
        ...FIRST_RUN_START.slice(3),
        LOADING_K,
        ...FINISH,
      ]);
      assert.deepEqual(second.errors, []);
    });
  });

  describe('fifty installation requests at once', IN_ORDER, () => {
    let s;
    before(async () => {
      // The start held keeps the installation running while all the requests are answered.
      s = await startSession({
        browser,
        files: ONE_ARCHIVE,
        docker: { behave: { 'compose-up': { when_exists: 'started' } } },
      });
    });
    after(async () => {
      await s?.stop();
    });

    it('start one installation; the others are told one is running', async () => {
      const answers = await Promise.all(
        Array.from({ length: 50 }, async (_, i) => {
          const r = await fetch(`${s.app.origin}/api/install`, {
            method: 'POST',
            ...(i % 2 ? { body: '{}', headers: { 'Content-Type': 'application/json' } } : {}),
          });
          return [r.status, (await r.json()).msg];
        }),
      );
      assert.deepEqual(answers.filter(([status]) => status !== 200), []);
      const msgs = answers.map(([, msg]) => msg);
      assert.deepEqual(msgs.filter((m) => m !== BUSY), ['']);

      await s.docker.reached('started');
      await s.docker.release('started');
      const outcome = await waitForOutcome(s.app);
      assert.equal(outcome.fn, 'installed');
      assert.deepEqual(await installSteps(s), [
        DOWN_V,
        'load k.tar',
        UP,
      ]);
      const evs = await events(s.app);
      assert.equal(evs.filter((e) => e.arg === 'Preparing folders...').length, 1);
      assert.equal(evs.filter((e) => e.fn === 'installed').length, 1);
    });
  });

  describe('Docker already holds the product', IN_ORDER, () => {
    // `asks`: how far the check's questions went; a container settles it before the volumes.
    const CASES = [
      { name: 'an exited container', container: { state: 'exited' }, want: WARNING, asks: 2 },
      { name: 'a volume, after a Stop', volumes: ['product_data'], want: WARNING, asks: 3 },
      { name: "another project's volume", volumes: ['other_data'], want: NO_WARNING, asks: 3 },
    ];
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        browser,
        files: ONE_ARCHIVE,
        docker: { container: c.container, volumes: c.volumes },
      }));
    });
    after(() => stopSessions(sessions));

    it('is said before anything runs, and only then', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          assert.deepEqual(await checkedState(s.page), READY, c.name);
          assert.deepEqual(await readWarning(s.page), c.want, c.name);
          assert.deepEqual(await installSteps(s, { dataChecks: true }), DATA_CHECK.slice(0, c.asks), c.name);
          assert.deepEqual(s.errors, [], c.name);
        }),
      );
      await screenshot(sessions.get(CASES[0].name).page, 'setup-data-held');
    });

    it('runs only when pressed a second time within 10 s', async () => {
      const s = sessions.get('an exited container');
      if (process.env.KESTRUNE_HEADFUL === '1') {
        assert.doesNotMatch(await s.page.evaluate(() => navigator.userAgent), /Headless/);
      }
      const installs = () => s.requests.filter((r) => new URL(r.url).pathname === '/api/install');
      const message = async () => {
        const st = await readSetup(s.page);
        return [st.text, st.cls];
      };
      const armed = Date.now();
      await s.page.click('#go');
      assert.deepEqual(await message(), [CONFIRM, 'msg err']);
      // Nearly 10 s later, nothing has run and the button is still armed.
      await sleep(8500);
      assert.deepEqual(installs(), []);
      assert.deepEqual(await message(), [CONFIRM, 'msg err']);
      await waitFor(async () => (await message())[0] === '', { timeout: 4000, what: 'the disarm' });
      assert.ok(Date.now() - armed >= 10_000, `disarmed after ${Date.now() - armed} ms`);
      assert.deepEqual(await readWarning(s.page), WARNING);

      // A press after the disarm arms it again; the next one runs.
      await s.page.click('#go');
      assert.deepEqual(await message(), [CONFIRM, 'msg err']);
      assert.deepEqual(installs(), []);
      assert.deepEqual(await installSteps(s), [], 'nothing cleared');
      await s.page.click('#go');
      await waitForStatusPage(s.page);
      const [install] = installs();
      assert.deepEqual(JSON.parse(install.body), { deleteData: true });
      // Confirmed, the installation clears at once, without asking again.
      assert.deepEqual(await installSteps(s, { dataChecks: true }), [
        ...DATA_CHECK.slice(0, 2),
        DOWN_V,
        'load k.tar',
        UP,
      ]);
      assert.ok(existsSync(path.join(s.docker.stateDir, 'volumes-removed')));
      assert.deepEqual(s.errors, []);
    });
  });

  describe('an installation request that was not confirmed', IN_ORDER, () => {
    let s;
    before(async () => {
      // The page is served while Docker holds nothing; the container comes later.
      s = await startTraced({ browser, files: ONE_ARCHIVE, docker: true });
      assert.deepEqual(await checkedState(s.page), READY);
      assert.deepEqual(await readWarning(s.page), NO_WARNING);
      await s.docker.setContainer('exited');
    });
    after(async () => {
      await s?.stop();
    });

    it('is refused before anything runs, whatever else its body says', async () => {
      const bodies = [undefined, '{}', '{"deleteData":false}', '{"deleteData":"true"}', '[true]', 'yes'];
      for (const body of bodies) {
        const from = (await events(s.app)).length;
        const r = await fetch(`${s.app.origin}/api/install`, {
          method: 'POST',
          ...(body === undefined ? {} : { body, headers: { 'Content-Type': 'application/json' } }),
        });
        assert.equal((await r.json()).msg, '', String(body));
        const outcome = await waitFor(
          async () => (await events(s.app)).slice(from).find((e) => e.fn === 'installed' || e.fn === 'failed'),
          { what: `the outcome for ${body}` },
        );
        assert.deepEqual([outcome.fn, outcome.arg], ['failed', DATA_HELD], String(body));
        assert.deepEqual((await events(s.app)).slice(from).filter((e) => e.fn === 'progress'), []);
      }
      assert.deepEqual(await installSteps(s), [], 'nothing cleared');
      assert.equal(existsSync(path.join(s.folder.product, '.env')), false);
      assert.deepEqual(await fs.readdir(path.join(s.folder.local, 'KestruneServer')).then(
        (names) => names.filter((n) => n === 'unfinished-installs'),
      ), []);
    });

    it('turns a page that showed no warning into one that asks', async () => {
      // The refusals reach the page with its next poll.
      await waitFor(async () => (await readWarning(s.page)).button === DELETE_BUTTON, {
        what: 'the page to learn of the refusal',
      });
      assert.deepEqual(await readWarning(s.page), WARNING);
      assert.deepEqual(lastSetupLine(s), [DATA_HELD, 'msg err']);
      await s.page.click('#go');
      assert.deepEqual((await readSetup(s.page)).text, CONFIRM);
      await s.page.click('#go');
      await waitForStatusPage(s.page);
      assert.deepEqual(await installSteps(s), [DOWN_V, 'load k.tar', UP]);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('a set-up page served after an installation ended', IN_ORDER, () => {
    let s;
    let later;
    before(async () => {
      s = await startSession({ browser, files: ONE_ARCHIVE, docker: true });
    });
    after(async () => {
      await later?.context.close();
      await s?.stop();
    });

    it('ignores the old "installed" and stays, without reloading itself', async () => {
      const r = await fetch(`${s.app.origin}/api/install`, { method: 'POST' });
      assert.equal((await r.json()).msg, '');
      assert.equal((await waitForOutcome(s.app)).fn, 'installed');
      await fs.rm(path.join(s.folder.product, '.env'));

      later = await openTraced(browser, s.app);
      await checkedState(later.page);
      await sleep(4000);
      assert.equal(await heading(later.page), 'Set up');
      assert.equal(documents(later).length, 1);
      assert.deepEqual(
        later.requests.filter((q) => new URL(q.url).pathname === '/api/finish'),
        [],
      );
      // Neither the old steps nor the old outcome reach it.
      assert.deepEqual(later.setupLines(), []);
      assert.deepEqual(later.errors, []);
    });
  });

  describe('a refusal to another window while the page asks to confirm', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startTraced({ browser, files: ONE_ARCHIVE, docker: { container: { state: 'exited' } } });
      assert.deepEqual(await checkedState(s.page), READY);
      // Each refusal the page takes in.
      await s.page.evaluate(() => {
        window.__failures = 0;
        const take = Install.failed;
        Install.failed = (t) => {
          window.__failures += 1;
          take(t);
        };
      });
    });
    after(async () => {
      await s?.stop();
    });

    it('leaves the question, and the second press deletes the data as it says', async () => {
      const installs = () => s.requests.filter((r) => new URL(r.url).pathname === '/api/install');
      await s.page.click('#go');
      assert.deepEqual((await readSetup(s.page)).text, CONFIRM);
      // Another window asks to install without the confirmation: refused, as the data is there.
      const r = await fetch(`${s.app.origin}/api/install`, { method: 'POST' });
      assert.equal((await r.json()).msg, '');
      await waitFor(() => evaluate(s.page, () => window.__failures > 0), { what: 'the refusal' });
      assert.deepEqual(await readSetup(s.page), { ...READY, text: CONFIRM, cls: 'msg err' });
      assert.deepEqual(await readWarning(s.page), WARNING);
      await screenshot(s.page, 'setup-armed-refusal');

      await s.page.click('#go');
      await waitForStatusPage(s.page);
      assert.deepEqual(installs().map((q) => JSON.parse(q.body)), [{ deleteData: true }]);
      assert.ok(existsSync(path.join(s.docker.stateDir, 'volumes-removed')));
      assert.deepEqual(s.errors, []);
    });
  });

  describe('an event that takes the place of the question to confirm', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startTraced({ browser, files: ONE_ARCHIVE, docker: { container: { state: 'exited' } } });
      assert.deepEqual(await checkedState(s.page), READY);
    });
    after(async () => {
      await s?.stop();
    });

    it('takes the confirmation back: the next press asks again', async () => {
      const installs = () => s.requests.filter((r) => new URL(r.url).pathname === '/api/install');
      await s.page.click('#go');
      assert.deepEqual((await readSetup(s.page)).text, CONFIRM);
      // Docker is gone for one check, then back for the next.
      await s.docker.behave('engine', ENGINE_DOWN);
      await s.page.evaluate(() => Poll.post('/api/check_prereqs'));
      await waitForLine(s, ([text]) => text === START_DOCKER, 'the engine message');
      await s.docker.behave('engine', null);
      await s.page.evaluate(() => Poll.post('/api/check_prereqs'));
      await waitFor(async () => (await readSetup(s.page))?.go === 'enabled', { what: 'the button' });

      await s.page.click('#go');
      assert.deepEqual((await readSetup(s.page)).text, CONFIRM);
      assert.deepEqual(installs(), []);
      assert.deepEqual(await readWarning(s.page), WARNING);
      assert.deepEqual(s.errors, []);
    });
  });

  describe('an installation request refused while a stop runs', IN_ORDER, () => {
    let s;
    before(async () => {
      s = await startTraced({ browser, files: ONE_ARCHIVE, docker: { behave: { 'compose-down': { hang: true } } } });
      assert.deepEqual(await checkedState(s.page), READY);
    });
    after(async () => {
      await s?.stop();
    });

    it('says why in the message line and offers the button again', async () => {
      // Another window's Stop holds the product until Docker answers.
      fetch(`${s.app.origin}/api/stop`, { method: 'POST' }).catch(() => {});
      await waitFor(
        async () => (await s.docker.calls()).some((k) => k.argv.join(' ') === 'compose down --remove-orphans'),
        { what: 'the stop to run' },
      );
      await s.page.click('#go');
      await waitForLine(s, ([, cls]) => cls === 'msg err', 'the refusal');
      assert.deepEqual(await readSetup(s.page), {
        ...READY,
        text: 'Wait until the stop or restart has ended.',
        cls: 'msg err',
      });
      assert.deepEqual(s.setupLines(), [plain('Working...'), ['Wait until the stop or restart has ended.', 'msg err']]);
      assert.deepEqual(await installSteps(s), ['compose down --remove-orphans'], 'nothing installed');
      assert.deepEqual(s.errors, []);
    });
  });

  describe('a set-up page served after an update, a way back and a failed start', IN_ORDER, () => {
    let s;
    let later;
    // Every event so far, from a client of its own.
    const outcomeAfter = (from) =>
      waitFor(
        async () => (await events(s.app)).slice(from).find((e) => ['installed', 'updated', 'failed'].includes(e.fn)),
        { timeout: 15_000, what: 'the outcome' },
      );
    const act = async (what) => {
      const from = (await events(s.app)).length;
      const r = await fetch(`${s.app.origin}/api/${what}`, { method: 'POST' });
      assert.equal((await r.json()).msg, '', what);
      return outcomeAfter(from);
    };
    before(async () => {
      s = await startSession({
        browser,
        files: ONE_ARCHIVE,
        docker: {
          behave: {
            'compose-up': { rc: 1, stderr: `${PORT_TAKEN}\n` },
            'compose-logs': { stdout: 'kestrune-1  | bind: address already in use\n' },
          },
        },
      });
    });
    after(async () => {
      await later?.context.close();
      await s?.stop();
    });

    it('shows none of them, and follows what comes after it', async () => {
      assert.equal((await act('install')).fn, 'failed');
      // The failed start left .env behind: an update and a way back may run, and end as they do.
      await act('update');
      await act('rollback');
      const evs = await events(s.app);
      assert.ok(evs.some((e) => e.fn === 'progress'), 'the actions had steps');
      await fs.rm(path.join(s.folder.product, '.env'));

      later = await openTraced(browser, s.app);
      assert.equal(await heading(later.page), 'Set up');
      assert.deepEqual(await checkedState(later.page), READY);
      const shown = () =>
        evaluate(later.page, () => ({
          steps: document.getElementById('steps').children.length,
          log: document.getElementById('log').hidden ? 'hidden' : 'shown',
        }));
      assert.deepEqual(await shown(), { steps: 0, log: 'hidden' });
      assert.deepEqual(later.setupLines(), []);
      // It asked from where the events stood when it was served, not from the first.
      const served = await later.page.evaluate(() => [pollFrom, servedAtEvent]);
      assert.equal(served[0], served[1]);
      assert.ok(served[0] >= evs.length, `served at ${served[0]}, after ${evs.length} events`);
      const firstPoll = later.requests.find((q) => new URL(q.url).pathname === '/api/poll');
      assert.equal(new URL(firstPoll.url).searchParams.get('since'), String(served[0]));

      // An installation from another window after the page was served: its own news.
      assert.equal((await act('install')).fn, 'failed');
      await waitForLine(later, ([, cls]) => cls === 'msg err', 'the failure');
      assert.deepEqual(lastSetupLine(later), [`Start failed: ${PORT_TAKEN_SHOWN}\n`, 'msg err']);
      await waitFor(async () => (await shown()).log === 'shown', { what: 'the log panel' });
      assert.ok((await shown()).steps > 0);
      assert.deepEqual(later.errors, []);
    });
  });
});
