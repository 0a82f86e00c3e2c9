// A page whose control app has ended: once three polls in a row have failed it says so in the
// error colour, holds every button and asks the server nothing more; a poll that gets through
// before the third failure starts the count again.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, startSessions, stopSessions, waitFor } from './harness.mjs';

const ENDED = 'The control app has closed. Start it again to continue.';

const pathOf = (url) => new URL(url).pathname;

const readPage = (page) =>
  page.evaluate(() => {
    const m = document.getElementById('m');
    return {
      text: m.textContent,
      cls: m.className,
      buttons: [...document.querySelectorAll('button')].map((b) => `${b.id}:${b.disabled}`),
      rows: [...document.querySelectorAll('.row')].map(
        (r) => `${r.querySelector('.dot').className}|${r.querySelector('.val').textContent}`,
      ),
    };
  });

describe('a page whose control app has ended', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  describe('the app killed', () => {
    // `ready` tells when the page has settled; `buttons` are its buttons, all disabled in the end;
    // `rows` its rows then: the status page knows nothing any more of what runs.
    const CASES = [
      {
        name: 'status page',
        options: { envFile: true, docker: { container: { state: 'running' } } },
        ready: (page) => page.evaluate(() => document.getElementById('vc').textContent === 'running'),
        buttons: ['update:true', 'open:true', 'stop:true', 'restart:true', 'rollback:true', 'logs:true', 'backup:true'],
        rows: ['dot off|unknown', 'dot off|unknown'],
      },
      {
        name: 'set-up page, ready to install',
        options: { files: { 'images/k.tar': 'k' }, docker: true },
        ready: (page) => page.evaluate(() => !document.getElementById('go').disabled),
        buttons: ['go:true', 'restore:true'],
        rows: ['dot ok|ready', 'dot ok|found'],
      },
      {
        // It asks for the prerequisites again every 5 s while Docker is missing.
        name: 'set-up page, waiting for Docker',
        options: {
          files: { 'images/k.tar': 'k' },
          docker: { behave: { version: { rc: 127, stderr: 'docker: not found' } } },
        },
        ready: (page) =>
          page.evaluate(() => document.getElementById('v1').textContent === 'not installed'),
        buttons: ['go:true', 'restore:true'],
        rows: ['dot warn|not installed', 'dot ok|found'],
      },
    ];
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({ ...c.options, browser }));
    });
    after(() => stopSessions(sessions));

    it('says so after three failed polls, holds its buttons and stops asking', async () => {
      await Promise.all(
        CASES.map(async (c) => {
          const s = sessions.get(c.name);
          await waitFor(() => c.ready(s.page), { what: `${c.name} to settle` });
          await s.app.kill();
          const failedPolls = () => s.failures.filter((f) => pathOf(f.url) === '/api/poll').length;

          await waitFor(async () => (await readPage(s.page)).text === ENDED, {
            what: `${c.name}: the closed message`,
          });
          const askedBefore = s.requests.length;
          const ended = { text: ENDED, cls: 'msg err', buttons: c.buttons, rows: c.rows };
          assert.deepEqual(await readPage(s.page), ended);

          // Longer than the status page's refresh and the set-up page's check interval.
          await sleep(6000);
          assert.equal(failedPolls(), 3, c.name);
          assert.deepEqual(
            s.requests.slice(askedBefore).map((r) => `${r.method} ${pathOf(r.url)}`),
            [],
            `${c.name}: asked after the end`,
          );
          assert.deepEqual(await readPage(s.page), ended);
          assert.deepEqual(s.errors, [], c.name);
        }),
      );
    });
  });

  describe('polls that fail now and then', () => {
    let sessions = new Map();
    let s;
    before(async () => {
      sessions = await startSessions([{ name: 'status' }], () => ({
        envFile: true,
        docker: { container: { state: 'running' } },
        browser,
      }));
      s = sessions.get('status');
    });
    after(() => stopSessions(sessions));

    it('end the page only at the third failure in a row', async () => {
      // The fate of each poll from now on; the page ends at the last three.
      const PLAN = ['fail', 'fail', 'pass', 'fail', 'fail', 'pass', 'fail', 'pass'];
      PLAN.push('fail', 'fail', 'fail');
      const plan = [...PLAN];
      const routed = [];
      await s.context.route(
        (url) => url.pathname === '/api/poll',
        (route) => {
          const fate = plan.shift() ?? 'pass';
          routed.push(fate);
          return fate === 'fail' ? route.abort('connectionrefused') : route.continue();
        },
      );
      // Two failures in a row at most so far, whichever poll is on its way.
      await waitFor(() => plan.length === 1, { timeout: 20_000, what: 'ten polls' });
      assert.notEqual((await readPage(s.page)).text, ENDED);

      await waitFor(async () => (await readPage(s.page)).text === ENDED, {
        what: 'the closed message',
      });
      await sleep(2500);
      // No poll after the one that ended it.
      assert.deepEqual(routed, PLAN);
      assert.deepEqual(await readPage(s.page), {
        text: ENDED,
        cls: 'msg err',
        buttons: ['update:true', 'open:true', 'stop:true', 'restart:true', 'rollback:true', 'logs:true', 'backup:true'],
        rows: ['dot off|unknown', 'dot off|unknown'],
      });
      assert.deepEqual(s.errors, []);
    });
  });
});
