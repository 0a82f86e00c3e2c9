// The product's log on both pages, against the docker double: the Logs button opens and closes
// the panel, the panel keeps to the log's end unless the user has scrolled up, it opens by
// itself when a start fails, and what the log holds is shown as text.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSession,
  launchBrowser,
  screenshot,
  waitFor,
  APP_VIEWPORT,
  pageExtent,
} from './harness.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const PORT_TAKEN =
  'Error response from daemon: Bind for 127.0.0.1:5009 failed: port is already allocated';
const RUNNING = { state: 'running' };

// A log of n lines, "kestrune-1  | line 1" and on.
const logOf = (n, from = 1) =>
  Array.from({ length: n }, (_, i) => `kestrune-1  | line ${from + i}`).join('\n') + '\n';

function panel(page) {
  return page.evaluate(() => {
    const p = document.getElementById('log');
    return {
      hidden: p.hidden,
      text: p.textContent,
      atEnd: p.scrollTop + p.clientHeight >= p.scrollHeight - 4,
      scrollTop: p.scrollTop,
      expanded: document.getElementById('logs')?.getAttribute('aria-expanded') ?? null,
    };
  });
}

// The panel once it holds some text.
function filledPanel(page, options) {
  return waitFor(async () => {
    const v = await panel(page);
    return v.text !== '' && v;
  }, options);
}

describe('log panel', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it('opens and closes with the Logs button, and shows the log as text', async () => {
    const s = await startSession({
      envFile: true,
      browser,
      docker: {
        container: RUNNING,
        behave: { 'compose-logs': { stdout: `kestrune-1  | ${MARKUP}\nkestrune-1  | ready\n` } },
      },
    });
    try {
      assert.equal((await panel(s.page)).hidden, true);
      const buttons = await s.page.$$eval('.btns button', (bs) => bs.map((b) => b.id));
      assert.deepEqual(buttons, ['update', 'open', 'stop', 'restart', 'rollback', 'logs']);
      assert.equal(await s.page.getAttribute('#logs', 'class'), null, 'not a primary button');

      await s.page.click('#logs');
      const open = await waitFor(async () => {
        const p = await panel(s.page);
        return p.text !== '' && p;
      }, { what: 'the log in the panel' });
      assert.equal(open.hidden, false);
      assert.equal(open.expanded, 'true');
      assert.equal(open.text, `kestrune-1  | ${MARKUP}\nkestrune-1  | ready\n`);
      assert.equal(await s.page.$$eval('#log *', (els) => els.length), 0, 'markup stays text');
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);

      await s.page.click('#logs');
      const closed = await panel(s.page);
      assert.equal(closed.hidden, true);
      assert.equal(closed.expanded, 'false');
      // A closed panel asks for nothing more.
      const asked = async () =>
        (await s.docker.calls()).filter((c) => c.argv[1] === 'logs').length;
      const before = await asked();
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal(await asked(), before);
    } finally {
      await s.stop();
    }
  });

  it('keeps to the end of a growing log, and to where the user scrolled', async () => {
    const s = await startSession({
      envFile: true,
      browser,
      viewport: APP_VIEWPORT,
      docker: { container: RUNNING, behave: { 'compose-logs': { stdout: logOf(200) } } },
    });
    try {
      await s.page.click('#logs');
      await waitFor(async () => (await panel(s.page)).text.includes('line 200'), {
        what: 'the first log',
      });
      let p = await panel(s.page);
      assert.ok(p.atEnd, 'opens at the end');
      assert.ok(p.scrollTop > 0);
      await screenshot(s.page, 'status-logs');
      // The page with the panel open still fits the app window, buttons in view.
      const extent = await pageExtent(s.page);
      assert.ok(extent.height <= APP_VIEWPORT.height, `page height ${extent.height}`);

      await s.docker.behave('compose-logs', { stdout: logOf(200, 11) });
      await waitFor(async () => (await panel(s.page)).text.includes('line 210'), {
        timeout: 8000,
        what: 'the refreshed log',
      });
      assert.ok((await panel(s.page)).atEnd, 'follows new lines at the end');

      await s.page.evaluate(() => {
        document.getElementById('log').scrollTop = 40;
      });
      await s.docker.behave('compose-logs', { stdout: logOf(200, 21) });
      await waitFor(async () => (await panel(s.page)).text.includes('line 220'), {
        timeout: 8000,
        what: 'the log refreshed again',
      });
      p = await panel(s.page);
      assert.equal(p.scrollTop, 40, 'stays where the user scrolled');
      assert.ok(!p.atEnd);
    } finally {
      await s.stop();
    }
  });

  it('opens by itself after a failed restart, and on the set-up page after a failed start', async () => {
    const status = await startSession({
      envFile: true,
      browser,
      docker: {
        container: RUNNING,
        behave: {
          'compose-up': { rc: 1, stderr: ` Container x  Starting\n${PORT_TAKEN}\n` },
          'compose-logs': { stdout: 'kestrune-1  | bind: address already in use\n' },
        },
      },
    });
    const setup = await startSession({
      files: { 'images/k.tar': 'k' },
      browser,
      docker: {
        behave: {
          'compose-up': { rc: 1, stderr: `${PORT_TAKEN}\n` },
          'compose-logs': { stdout: 'kestrune-1  | bind: address already in use\n' },
        },
      },
    });
    try {
      await status.page.click('#restart');
      const p = await filledPanel(status.page, { what: 'the panel after a failed restart' });
      assert.equal(p.hidden, false);
      assert.equal(p.text, 'kestrune-1  | bind: address already in use\n');
      assert.equal(await status.page.textContent('#m'), `Start failed: ${PORT_TAKEN}\n`);

      await waitFor(async () => !(await setup.page.isDisabled('#go')), { what: 'the button' });
      assert.equal((await panel(setup.page)).hidden, true);
      await setup.page.click('#go');
      const q = await filledPanel(setup.page, {
        timeout: 20_000,
        what: 'the panel after a failed start',
      });
      assert.equal(q.hidden, false);
      assert.equal(q.text, 'kestrune-1  | bind: address already in use\n');
    } finally {
      await status.stop();
      await setup.stop();
    }
  });

  it('asks again only after the last answer, one request at a time, while polls go on', async () => {
    const s = await startSession({
      envFile: true,
      browser,
      docker: {
        container: RUNNING,
        // The first answer is held until the panel was closed and opened again.
        behave: { 'compose-logs': { stdout: 'kestrune-1  | slow\n', when_exists: 'logged' } },
      },
    });
    try {
      // Each log request the page sends, with when it left and when its answer came.
      const asked = [];
      let outstanding = 0;
      let most = 0;
      const isLog = (r) => new URL(r.url()).pathname === '/api/logs';
      s.page.on('request', (r) => {
        if (!isLog(r)) return;
        outstanding += 1;
        most = Math.max(most, outstanding);
        asked.push({ sent: Date.now(), answered: null });
      });
      const answered = (r) => {
        if (!isLog(r)) return;
        outstanding -= 1;
        asked.find((a) => a.answered === null).answered = Date.now();
      };
      s.page.on('requestfinished', answered);
      s.page.on('requestfailed', answered);
      const polls = () =>
        s.responses.filter((r) => new URL(r.url).pathname === '/api/poll' && r.status === 200)
          .length;

      await s.page.click('#logs');
      await waitFor(() => asked.length === 1, { what: 'the first log request' });
      await s.docker.reached('logged');
      // Closed and opened again while the answer is on its way: that answer brings the next.
      await s.page.click('#logs');
      await s.page.click('#logs');
      // Polls go on meanwhile, and no second request goes out before the answer.
      const pollsBefore = polls();
      await waitFor(() => polls() >= pollsBefore + 4, { what: 'polls while the log is asked for' });
      assert.deepEqual([asked.length, asked[0].answered], [1, null]);
      await s.docker.release('logged');
      await waitFor(() => asked.length >= 2 && asked[1].answered !== null, {
        timeout: 15_000,
        what: 'the log request the answer brings',
      });

      assert.equal(most, 1, 'log requests at once');
      for (let i = 1; i < asked.length; i++) {
        const gap = asked[i].sent - asked[i - 1].answered;
        assert.ok(gap >= 2500, `request ${i + 1} sent ${gap} ms after the answer before it`);
      }
      const reached = (await s.docker.calls()).filter((c) => c.argv[1] === 'logs').length;
      assert.ok(reached <= asked.length, `${reached} compose logs for ${asked.length} requests`);
      assert.equal((await panel(s.page)).text, 'kestrune-1  | slow\n');
    } finally {
      await s.stop();
    }
  });

  it('shows a failure to get the log in the panel, leaving the message line alone', async () => {
    const s = await startSession({
      envFile: true,
      browser,
      docker: {
        container: RUNNING,
        behave: { 'compose-logs': { rc: 1, stderr: 'no such service: kestrune\n' } },
      },
    });
    try {
      await s.page.click('#logs');
      const p = await filledPanel(s.page, { what: 'the failure in the panel' });
      assert.equal(p.text, 'Logs failed: no such service: kestrune\n');
      assert.equal(await s.page.getAttribute('#log', 'class'), 'log err');
      assert.equal(await s.page.textContent('#m'), '');
    } finally {
      await s.stop();
    }
  });
});
