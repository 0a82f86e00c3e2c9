// The app's lifetime as a user's browser decides it: a headful Chromium on its own X display
// (Xvfb, with openbox to minimise its window), launched as the app launches it and without the
// switches that stop Chromium throttling hidden pages. Playwright is not used here: it keeps the
// pages it drives visible. The browser is driven through its own DevTools pipe instead.
//
// Minimised for 15 minutes, the page keeps the app running; shown again, it works; closed, the
// app ends 30 to 35 s after its last poll.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  APP_VIEWPORT,
  chromiumPath,
  installDockerDouble,
  makeProductFolder,
  startApp,
  startChild,
  startXvfb,
  waitFor,
} from './harness.mjs';

// Chromium slows the timers of a hidden page to one a minute after 5 minutes, and the app takes
// a page as gone 30 s after its last poll: this is long enough to meet both several times.
const HIDDEN_MS = Number(process.env.KESTRUNE_HIDDEN_MS || 15 * 60_000);
const CHECK_EVERY_MS = 30_000;

// A DevTools client over --remote-debugging-pipe: requests on fd 3, answers and events on fd 4,
// each message ended by a NUL byte.
function devtools(child) {
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let buffered = '';
  fromBrowser.on('data', (chunk) => {
    buffered += chunk.toString('utf8');
    for (let end = buffered.indexOf('\0'); end >= 0; end = buffered.indexOf('\0')) {
      const msg = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (msg.id && pending.has(msg.id)) {
        const { resolve, reject, method } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(`${method}: ${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of listeners) l(msg);
      }
    }
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
  return { send, on: (l) => listeners.push(l) };
}

describe('the app window of a headful Chromium', { timeout: HIDDEN_MS + 10 * 60_000 }, () => {
  let folder;
  let app;
  let docker;
  let xvfb;
  let wm;
  let browser;
  let cdp;
  let profile;

  before(async () => {
    folder = await makeProductFolder({ envFile: true });
    docker = await installDockerDouble(folder, { container: { state: 'running' } });
    app = await startApp(folder, { env: docker.env, pathDirs: docker.pathDirs });
    xvfb = await startXvfb();
    const display = { ...process.env, DISPLAY: xvfb.display };
    delete display.WAYLAND_DISPLAY;
    wm = startChild('openbox', [], { env: display, stdio: 'ignore' });
    profile = await fs.mkdtemp(path.join(os.tmpdir(), 'kestrune-headful-'));
    // What the launcher starts, plus the DevTools pipe; nothing that changes how the page runs.
    const args = [
      `--app=${app.url}`,
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--no-default-browser-check',
      `--window-size=${APP_VIEWPORT.width},${APP_VIEWPORT.height}`,
      '--remote-debugging-pipe',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = startChild(chromiumPath(), args, {
      env: display,
      stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
    });
    cdp = devtools(browser.child);
  });

  after(async () => {
    await browser?.stop();
    await wm?.stop();
    await xvfb?.stop();
    await app?.kill();
    if (profile) await fs.rm(profile, { recursive: true, force: true });
    if (folder) await fs.rm(folder.root, { recursive: true, force: true });
  });

  it('keeps the app while minimised, works when shown again, and ends it once closed', async () => {
    const page = await waitFor(
      async () => {
        const { targetInfos } = await cdp.send('Target.getTargets');
        return targetInfos.find((t) => t.type === 'page' && t.url === app.url);
      },
      { timeout: 20_000, what: 'the app window' },
    );
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    const evaluate = async (expression) => {
      const r = await cdp.send('Runtime.evaluate', { expression, returnByValue: true }, sessionId);
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.text}`);
      return r.result.value;
    };
    const visibility = () => evaluate('document.visibilityState');
    const { windowId } = await cdp.send('Browser.getWindowForTarget', { targetId: page.targetId });
    const setWindow = (windowState) =>
      cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState } });

    await waitFor(async () => (await evaluate("document.getElementById('vc')?.textContent")) === 'running', {
      what: 'the status page to show the container',
    });

    // The window manager may still be starting: ask again until the page is hidden.
    await waitFor(
      async () => {
        await setWindow('minimized');
        await sleep(500);
        return (await visibility()) === 'hidden';
      },
      { timeout: 20_000, interval: 1000, what: 'the page to be hidden' },
    );

    const hiddenAt = Date.now();
    while (Date.now() - hiddenAt < HIDDEN_MS) {
      await sleep(Math.min(CHECK_EVERY_MS, HIDDEN_MS - (Date.now() - hiddenAt)));
      const minutes = ((Date.now() - hiddenAt) / 60_000).toFixed(1);
      assert.ok(!app.hasExited(), `the app ended ${minutes} min after its window was minimised\n${await app.readTrace()}`);
      assert.equal(await visibility(), 'hidden', `the page was shown again at ${minutes} min`);
    }

    await setWindow('normal');
    await waitFor(async () => (await visibility()) === 'visible', { what: 'the page to be shown' });
    assert.ok(!app.hasExited());

    // The page works: a Restart goes through to docker and the page reports its end.
    const before = (await docker.calls()).length;
    await evaluate("document.getElementById('restart').click()");
    await waitFor(
      async () =>
        (await docker.calls())
          .slice(before)
          .some((c) => c.argv.join(' ') === 'compose up --pull never -d --remove-orphans'),
      { what: 'the restart to reach docker' },
    );
    await waitFor(
      async () =>
        (await evaluate(
          "document.getElementById('m').textContent === '' && !document.getElementById('restart').disabled",
        )) === true,
      { what: 'the page to take the restart answer' },
    );

    // Closing the window: the app ends after its last poll, not before 30 s and within 35 s.
    await cdp.send('Target.closeTarget', { targetId: page.targetId });
    const closedAt = Date.now();
    await Promise.race([browser.exited, sleep(10_000)]);
    const ended = await Promise.race([app.exited, sleep(29_000).then(() => null)]);
    assert.equal(ended, null, `the app ended ${(Date.now() - closedAt) / 1000} s after the window closed`);
    const status = await Promise.race([app.exited, sleep(closedAt + 36_000 - Date.now()).then(() => null)]);
    assert.ok(status, 'the app still runs 36 s after its window closed');
    assert.deepEqual(status, { code: 0, signal: null });
    assert.match(await app.readTrace(), /exit-watch: UI closed, shutting down/);
  });
});
