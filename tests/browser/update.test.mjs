// The status page's update and way back against the docker double: the steps list as the
// update goes, the failure with the log panel opened by itself, and the Go back button with its
// line while a way back exists.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  launchBrowser,
  waitFor,
  startSessions,
  stopSessions,
  screenshot,
  imageArchive,
  IMAGE_V1 as V1,
  IMAGE_V2 as V2,
  IMAGE_TAG as TAG,
} from './harness.mjs';


const UPDATE_STEPS = [
  'Keeping the current image for a way back...',
  'Loading image 1 of 1 (kestrune.tar)...',
  'Recreating the container...',
  'Done.',
];
const GO_BACK_STEPS = ['Tagging the earlier image again...', 'Recreating the container...', 'Done.'];
const GO_BACK_LINE = 'Go back to the image that ran before the last update. Data written since the update is kept.';

function readPage(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (e) => !e.hidden && e.getBoundingClientRect().height > 0;
    return {
      steps: [...document.querySelectorAll('#steps li')].map((li) => ({
        text: li.querySelector('.text').textContent,
        state: li.className || 'current',
      })),
      msg: el('m').textContent,
      update: shown(el('update')),
      rollback: shown(el('rollback')),
      rline: shown(el('rline')) ? el('rline').textContent : null,
      log: shown(el('log')),
      disabled: ['update', 'open', 'stop', 'restart', 'rollback'].filter((id) => el(id).disabled),
    };
  });
}

async function expectPage(page, want, what, timeout = 15_000) {
  let seen;
  try {
    await waitFor(
      async () => {
        seen = await readPage(page);
        return Object.entries(want).every(([k, v]) => JSON.stringify(seen[k]) === JSON.stringify(v));
      },
      { timeout, what },
    );
  } catch {
    assert.deepEqual(seen, { ...seen, ...want }, what);
  }
}

const done = (texts) => texts.map((text) => ({ text, state: 'done' }));

describe('update and go back', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const CASES = [
    { name: 'ok' },
    { name: 'load fails', behave: { load: { rc: 1, stderr: 'Error processing tar file: unexpected EOF\n' } } },
    {
      name: 'start fails',
      behave: { 'compose-up': { rc: 1, stderr: 'Error response from daemon: port 5009 is already allocated\n' } },
    },
  ];
  let sessions = new Map();
  before(async () => {
    sessions = await startSessions(CASES, (c) => ({
      envFile: true,
      files: { '__version__.txt': '__version__ = "1.1"\n', 'images/kestrune.tar': imageArchive(V2) },
      docker: { container: { state: 'running', health: '', image: V1 }, imageIds: { [TAG]: V1 }, behave: c.behave },
      browser,
    }));
  });
  after(() => stopSessions(sessions));

  it('shows the steps of an update, then Go back with its line, and the update offered again after it', async () => {
    const s = sessions.get('ok');
    await expectPage(s.page, { update: true, rollback: false, rline: null }, 'the offer');
    await s.page.click('#update');
    await expectPage(s.page, { steps: done(UPDATE_STEPS), msg: 'Done.', disabled: [] }, 'the update steps');
    await expectPage(s.page, { update: false, rollback: true, rline: GO_BACK_LINE, log: false }, 'the way back');
    const ids = JSON.parse(await fs.readFile(path.join(s.docker.stateDir, 'image-ids.json'), 'utf8'));
    assert.equal(ids[TAG], V2);
    assert.equal(ids['kestrune/server:kestrune-previous'], V1);
    await screenshot(s.page, 'update-done');

    await s.page.click('#rollback');
    await expectPage(s.page, { steps: done(GO_BACK_STEPS), msg: 'Done.', disabled: [] }, 'the way back steps');
    await expectPage(s.page, { update: true, rollback: false, rline: null }, 'the offer again');
    const back = JSON.parse(await fs.readFile(path.join(s.docker.stateDir, 'image-ids.json'), 'utf8'));
    assert.equal(back[TAG], V1);
    const container = JSON.parse(await fs.readFile(path.join(s.docker.stateDir, 'container.json'), 'utf8'));
    assert.equal(container.image, V1);
    assert.deepEqual(s.errors, []);
  });

  const FAILURES = [
    {
      name: 'load fails',
      steps: [...done(UPDATE_STEPS.slice(0, 1)), { text: UPDATE_STEPS[1], state: 'failed' }],
      msg: 'Image load failed: Error processing tar file: unexpected EOF\n',
    },
    {
      name: 'start fails',
      steps: [...done(UPDATE_STEPS.slice(0, 2)), { text: UPDATE_STEPS[2], state: 'failed' }],
      msg: 'Start failed: Error response from daemon: port 5009 is already allocated\n',
    },
  ];
  for (const f of FAILURES) {
    it(`${f.name}: the failed step, its cause, the log panel, and the earlier image kept with a way back`, async () => {
      const s = sessions.get(f.name);
      await expectPage(s.page, { update: true }, 'the offer');
      await s.page.click('#update');
      await expectPage(s.page, { steps: f.steps, msg: f.msg, log: true, disabled: [] }, 'the failure');
      await expectPage(s.page, { rollback: true, rline: GO_BACK_LINE }, 'the way back after a failure');
      const ids = JSON.parse(await fs.readFile(path.join(s.docker.stateDir, 'image-ids.json'), 'utf8'));
      assert.equal(ids[TAG], V1, 'the tag names what ran before');
      const container = JSON.parse(await fs.readFile(path.join(s.docker.stateDir, 'container.json'), 'utf8'));
      assert.equal(container.image, V1);
      assert.deepEqual(s.errors, []);
    });
  }
});
