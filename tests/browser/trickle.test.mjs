// The page in a headful Chromium under Xvfb, without the switches that stop it throttling its
// timers, while another local process holds hundreds of connections that trickle their
// requests: the page's polls keep being answered, so the app stays up past the 30 s its exit
// watch allows without one; once the page closes, the app ends.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import {
  chromiumPath,
  installDockerDouble,
  makeProductFolder,
  openPage,
  startApp,
  waitFor,
} from './harness.mjs';

// Playwright's own switches that keep hidden and background pages at full timer speed.
const THROTTLING_OFF = [
  '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows',
  '--disable-renderer-backgrounding',
];

async function startXvfb() {
  for (let display = 90 + Math.floor(Math.random() * 400); ; display++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) {
      continue;
    }
    const xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: 'ignore',
    });
    const up = await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${display}`) || xvfb.exitCode !== null, {
      timeout: 10_000,
      what: 'Xvfb',
    });
    if (up && xvfb.exitCode === null) return { xvfb, display: `:${display}` };
  }
}

// Opens `count` connections that each send one byte of a request head every 3 s and never
// finish it; `closedAfter` gets each one's lifetime in seconds once the server closes it.
function trickle(port, count, closedAfter) {
  const head = `GET /api/poll HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(port, '127.0.0.1');
    const opened = Date.now();
    let sent = 0;
    const send = () => {
      if (!s.destroyed && sent < head.length) s.write(head[sent++]);
    };
    s.on('connect', send);
    const timer = setInterval(send, 3000);
    s.on('error', () => {});
    s.on('close', () => {
      clearInterval(timer);
      closedAfter.push((Date.now() - opened) / 1000);
    });
    s.on('data', () => {});
    sockets.push(s);
  }
  return sockets;
}

describe('trickling connections beside a headful page', { timeout: 150_000 }, () => {
  let xvfb;
  let browser;
  let folder;
  let app;
  before(async () => {
    xvfb = await startXvfb();
    folder = await makeProductFolder({ envFile: true });
    const docker = await installDockerDouble(folder, { container: { state: 'running' } });
    app = await startApp(folder, { env: docker.env, pathDirs: docker.pathDirs });
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: false,
      ignoreDefaultArgs: THROTTLING_OFF,
      args: ['--disable-gpu', '--no-first-run', '--disable-quic'],
      env: { ...process.env, DISPLAY: xvfb.display },
    });
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.kill();
    xvfb?.xvfb.kill();
    if (folder) fs.rmSync(folder.root, { recursive: true, force: true });
  });

  it('answers the page all along, and ends once the page is gone', async () => {
    const view = await openPage(browser, app);
    await waitFor(() => view.page.evaluate(() => document.getElementById('vc').textContent === 'running'), {
      what: 'the status page',
    });
    const closedAfter = [];
    const sockets = [];
    const start = Date.now();
    // Waves of 300, more than the app has connection threads, for 45 s.
    for (let wave = 0; wave < 4; wave++) {
      sockets.push(...trickle(app.port, 300, closedAfter));
      await sleep(12_000);
    }
    await sleep(Math.max(0, 50_000 - (Date.now() - start)));
    const polls = view.responses.filter((r) => new URL(r.url).pathname === '/api/poll');
    const failed = view.failures.filter((f) => new URL(f.url).pathname.startsWith('/api/'));
    const message = await view.page.evaluate(() => document.getElementById('m').textContent);
    assert.equal(app.hasExited(), false, 'the app ended while the page was open');
    assert.deepEqual(failed, [], 'requests of the page failed');
    assert.ok(polls.length >= 10, `only ${polls.length} polls in 50 s`);
    assert.ok(polls.every((r) => r.status === 200));
    assert.doesNotMatch(message, /closed/);
    assert.equal(closedAfter.length, sockets.length, 'trickling connections are still open');
    closedAfter.sort((a, b) => a - b);
    assert.ok(closedAfter.at(-1) < 14, `a trickling connection lived ${closedAfter.at(-1)} s`);
    console.log(
      `polls: ${polls.length} in 50 s; trickling connections: ${closedAfter.length}, closed after ` +
        `${closedAfter[0].toFixed(2)} s at least, ${closedAfter[closedAfter.length >> 1].toFixed(2)} s ` +
        `median, ${closedAfter.at(-1).toFixed(2)} s at most`,
    );

    await view.context.close();
    const closed = Date.now();
    const exit = await Promise.race([app.exited, sleep(45_000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null }, 'the app did not end after the page closed');
    console.log(`the app ended ${((Date.now() - closed) / 1000).toFixed(1)} s after the page closed`);
  });
});
