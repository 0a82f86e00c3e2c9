// Markup and script in the texts that reach the pages from the product folder stay text: an
// archive name in the progress line, the version file in the footer, and .env lines around
// TLS_DISABLE in the address line. (Docker's own texts are covered by the status and set-up
// tests.)

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSession,
  startSessions,
  stopSessions,
  launchBrowser,
  waitFor,
} from './harness.mjs';

const IMG = '<img src=x onerror=window.__pwned=1>';
const SCRIPT = '<script>window.__pwned=1</script>';
const NBSP = '\u00a0';

// Elements that markup in a text may have turned into, and whether a handler ran.
const injected = (page) =>
  page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
    pwned: window.__pwned,
  }));
// The page's own one script element.
const NOTHING_INJECTED = { images: 0, scripts: 1, pwned: undefined };

describe('texts from the product folder', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  describe('an archive name holding markup', () => {
    const archive = `${IMG}.tar`;
    let s;
    before(async () => {
      s = await startSession({
        files: { [`images/${archive}`]: 'fake image' },
        // Held, so that the loading line stays on screen to be read.
        docker: { behave: { load: { when_exists: 'loaded' } } },
        browser,
      });
    });
    after(async () => {
      await s?.stop();
    });

    it('shows as text in the progress line', async () => {
      await waitFor(() => s.page.evaluate(() => !document.getElementById('go').disabled), {
        what: 'the install button',
      });
      await s.page.click('#go');
      const want = `Loading image 1 of 1 (${archive})...`;
      await waitFor(
        () => s.page.evaluate(() => document.getElementById('m').textContent).then((t) => t === want),
        { what: `the progress line "${want}"` },
      );
      const m = await s.page.evaluate(() => document.getElementById('m').children.length);
      assert.equal(m, 0, 'elements in the message line');
      assert.deepEqual(await injected(s.page), NOTHING_INJECTED);
      assert.deepEqual(s.errors, []);
      await s.docker.release('loaded');
    });
  });

  describe('a version file holding markup', () => {
    const CASES = [
      { name: 'an image tag', version: IMG },
      { name: 'a script after a closed element', version: `1.0</div>${SCRIPT}` },
    ];
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        envFile: true,
        files: { '__version__.txt': `__version__ = "${c.version}"\n` },
        docker: { container: { state: 'running' } },
        browser,
      }));
    });
    after(() => stopSessions(sessions));

    it('shows literally in the footer, escaped by the server', async () => {
      for (const c of CASES) {
        const s = sessions.get(c.name);
        const foot = await s.page.locator('.foot').textContent();
        assert.equal(foot, `v${c.version}${NBSP}${NBSP}kestrune.com`, c.name);
        assert.deepEqual(await injected(s.page), NOTHING_INJECTED, c.name);
        const html = await (await fetch(s.app.url)).text();
        const escaped = c.version.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
        assert.ok(html.includes(`v<span id="ver">${escaped}</span>&nbsp;`), `${c.name}: the footer in the HTML`);
        assert.deepEqual(s.errors, [], c.name);
      }
    });
  });

  describe('.env lines holding markup around TLS_DISABLE', () => {
    const CASES = [
      { name: 'markup as the value', env: `TLS_DISABLE=${IMG}\n` },
      { name: 'markup before the key', env: `${IMG}TLS_DISABLE=1\n` },
      { name: 'markup after a 1', env: `TLS_DISABLE=1${SCRIPT}\n` },
      { name: 'markup on the lines around it', env: `# ${SCRIPT}\nTLS_DISABLE=\n${IMG}=1\n` },
    ];
    let sessions = new Map();
    before(async () => {
      sessions = await startSessions(CASES, (c) => ({
        envFile: c.env,
        docker: { container: { state: 'running' } },
        browser,
      }));
    });
    after(() => stopSessions(sessions));

    it('leave the address line https://localhost:5009, as text', async () => {
      for (const c of CASES) {
        const s = sessions.get(c.name);
        const url = await waitFor(
          () => s.page.evaluate(() => document.getElementById('u').textContent || undefined),
          { what: `the address line (${c.name})` },
        );
        assert.equal(url, 'https://localhost:5009', c.name);
        const u = await s.page.evaluate(() => document.getElementById('u').children.length);
        assert.equal(u, 0, `${c.name}: elements in the address line`);
        assert.deepEqual(await injected(s.page), NOTHING_INJECTED, c.name);
        assert.deepEqual(s.errors, [], c.name);
      }
    });
  });
});
