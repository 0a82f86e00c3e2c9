// The page frame: sidebar, heading by install state, the poll loop, and a page that talks to
// nothing but its own server.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { onPath, startSession, screenshot, waitFor } from './harness.mjs';

const NBSP = '\u00a0';

const FOLDERS = [
  { name: 'without .env', envFile: false, heading: 'Set up', shot: 'frame-setup' },
  { name: 'with .env', envFile: true, heading: 'Status', shot: 'frame-status' },
];

for (const folder of FOLDERS) {
  describe(`page frame, product folder ${folder.name}`, { timeout: 60_000 }, () => {
    let s;
    before(async () => {
      s = await startSession({ envFile: folder.envFile });
    });
    after(async () => {
      await s?.stop();
    });

    it('shows the sidebar and the heading for the install state', async () => {
      const side = await s.page.locator('.sidebar').evaluate((el) => ({
        h1: el.querySelector('h1')?.textContent,
        texts: [...el.querySelectorAll('*')].map((e) => e.textContent),
      }));
      assert.equal(side.h1, 'Kestrune');
      assert.ok(side.texts.includes('Server Edition'), 'edition line');
      assert.ok(side.texts.includes('Status'), 'nav entry');
      assert.ok(side.texts.includes(`v1.0.0${NBSP}${NBSP}kestrune.com`), 'footer with version');

      const headings = await s.page.locator('.main h2').allTextContents();
      assert.deepEqual(headings, [folder.heading]);
      assert.equal(await s.page.locator('.sidebar').isVisible(), true);
      assert.equal(await s.page.locator('.main').isVisible(), true);

      await screenshot(s.page, folder.shot);
    });

    it('polls the server repeatedly, carrying the event cursor forward', async () => {
      const isPoll = (url) => new URL(url).pathname === '/api/poll';
      const answered = () => s.responses.filter((r) => isPoll(r.url));
      const before = answered().length;
      await waitFor(() => answered().length >= before + 2, {
        timeout: 10_000,
        what: 'two more poll answers',
      });

      const polls = answered();
      // Each poll asks from a cursor the server has already handed out, the first from the one
      // the page was served with; the cursor never goes back.
      const from = await s.page.evaluate(() => pollFrom);
      let since = from;
      let next = from;
      for (const p of polls) {
        assert.equal(p.status, 200);
        const asked = Number(new URL(p.url).searchParams.get('since'));
        assert.ok(asked >= since && asked <= next, `since=${asked} after next=${next}`);
        since = asked;
        const body = await p.response.json();
        assert.ok(Number.isInteger(body.next) && body.next >= next, `next=${body.next}`);
        assert.ok(Array.isArray(body.events));
        next = body.next;
      }
      assert.deepEqual(s.errors, []);
    });

    // Started without the docker double: the machine's own docker is not the app's either.
    it('runs with no docker on its PATH', async () => {
      assert.equal(onPath('docker', s.app.env.PATH), null);
      if (folder.envFile) return;
      await waitFor(async () => (await s.page.locator('#v1').textContent()) === 'not installed', {
        what: 'the Docker row saying not installed',
      });
    });

    it('loads nothing from outside its own server', async () => {
      const own = `${s.app.origin}/`;
      const foreign = s.requests.filter((r) => !r.url.startsWith(own) && !r.url.startsWith('data:'));
      assert.deepEqual(foreign, []);
      assert.deepEqual(s.failures, []);
      assert.deepEqual(
        s.responses.filter((r) => r.status >= 400).map((r) => `${r.status} ${r.url}`),
        [],
      );

      // One icon per size, each a PNG of the size it declares.
      const icons = await s.page
        .locator('link[rel~="icon"]')
        .evaluateAll((links) => links.map((l) => [l.getAttribute('sizes'), l.getAttribute('href')]));
      assert.deepEqual(
        icons.map(([sizes]) => sizes),
        ['32x32', '64x64', '256x256'],
      );
      for (const [sizes, href] of icons) {
        const m = /^data:image\/png;base64,([A-Za-z0-9+/]+={0,2})$/.exec(href ?? '');
        assert.ok(m, `icon href ${String(href).slice(0, 40)}`);
        const png = Buffer.from(m[1], 'base64');
        assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, sizes);
      }
    });
  });
}

describe('poll events of names the page does not handle', { timeout: 60_000 }, () => {
  let s;
  before(async () => {
    s = await startSession({ envFile: false, docker: true });
  });
  after(async () => {
    await s?.stop();
  });

  it('are ignored, and the known ones in the same answer still take effect', async () => {
    const value = (id) => s.page.locator(`#${id}`).textContent();
    await waitFor(async () => (await value('v1')) === 'ready', { what: 'the first check' });
    const dialogs = [];
    s.page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    // A function on window that the name of an event could reach.
    await s.page.evaluate(() => {
      window.evil = () => {
        window.pwned = true;
      };
    });
    const UNKNOWN = ['evil', 'appEnded', 'msg', 'alert', 'eval', 'toString', 'constructor',
      '__proto__', 'hasOwnProperty', 'poll', ''];
    const known = { docker: false, tool: true, images: false };
    let answered = false;
    await s.context.route(
      (url) => url.pathname === '/api/poll',
      (route) => {
        if (answered) return route.continue();
        answered = true;
        // The cursor stays where it was, so the server's own events still come afterwards.
        const since = Number(new URL(route.request().url()).searchParams.get('since'));
        const events = UNKNOWN.map((fn) => ({ fn, arg: 'pwned' }));
        events.push({ fn: 'prereqResult', arg: JSON.stringify(known) });
        return route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ next: since, events }),
        });
      },
    );
    await waitFor(async () => (await value('v1')) === 'not running', { what: 'the known event' });
    assert.equal(await value('v2'), 'missing');
    assert.equal(await s.page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(s.errors, []);
    const m = await s.page.locator('#m').textContent();
    assert.ok(!m.includes('pwned') && !m.includes('closed'), `message ${m}`);
    assert.equal(await s.page.locator('#go').isDisabled(), true, 'docker is not running');

    // Polling goes on as before.
    const polls = () => s.responses.filter((r) => new URL(r.url).pathname === '/api/poll').length;
    const seen = polls();
    await waitFor(() => polls() >= seen + 2, { what: 'two more polls' });
  });
});
