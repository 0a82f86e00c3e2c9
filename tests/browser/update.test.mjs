// The status page's update and way back against the docker double, from an installation of
// version 1.0 whose folder then gets version 1.1: the steps as the update goes, the version that
// runs in the sidebar, Go back with its line and its second press, and each failure with its
// cause. A new version that does not start is put back: 1.0 runs again, and the log panel opens
// by itself with 1.1's last lines.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  launchBrowser,
  waitFor,
  replaceFile,
  startSessions,
  stopSessions,
  screenshot,
  imageArchive,
  IMAGE_V1 as V1,
  IMAGE_V2 as V2,
  IMAGE_TAG as TAG,
} from './harness.mjs';

const UPDATE_STEPS = [
  'Saving a backup of the data...',
  'Keeping the current image for a way back...',
  'Loading image 1 of 1 (kestrune.tar)...',
  'Recreating the container...',
  'Waiting for Kestrune to start...',
  'Done.',
];
const GO_BACK_STEPS = [
  'Saving a backup of the data...',
  'Tagging the earlier image again...',
  'Putting back the data from before the update...',
  'Recreating the container...',
  'Waiting for Kestrune to start...',
  'Done.',
];
const WHEN = String.raw`\(\d{1,2} [A-Z][a-z]+ \d{4}, \d\d:\d\d\)`;
const GO_BACK_LINE = new RegExp(
  `^Go back to version 1\\.0 and its data from before the update ${WHEN}\\. The data of now is kept in a backup\\.$`,
);
const GO_BACK_ASKS = new RegExp(
  `^Press Go back again within 10 s to go back to version 1\\.0 and its data from before the update ${WHEN}\\. ` +
    'The data of now is kept in a backup\\.$',
);
// What the double's "compose logs" prints, for each version alike.
const LOG = 'kestrune-1  | kestrune server starting\nkestrune-1  | serving on port 5009\n';
const PUT_BACK = 'Kestrune runs version 1.0 again, with its data from before the update.';

function readPage(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (e) => !e.hidden && e.getBoundingClientRect().height > 0;
    const kept = (cls) => document.querySelector(`#log .${cls}`)?.textContent ?? null;
    return {
      steps: [...document.querySelectorAll('#steps li')].map((li) => ({
        text: li.querySelector('.text').textContent,
        state: li.className || 'current',
      })),
      msg: el('m').textContent,
      version: el('ver').textContent,
      update: shown(el('update')),
      rollback: shown(el('rollback')),
      goBack: `${el('rollback').textContent}|${el('rollback').className}`,
      rline: shown(el('rline')) ? el('rline').textContent : null,
      log: shown(el('log')),
      logText: el('log').textContent,
      kept: kept('logh') === null ? null : { head: kept('logh'), text: kept('kept') },
      disabled: ['update', 'open', 'stop', 'restart', 'rollback'].filter((id) => el(id).disabled),
    };
  });
}

// A wanted value is equal, or a RegExp the text matches.
const matches = (v, w) => (w instanceof RegExp ? typeof v === 'string' && w.test(v) : JSON.stringify(v) === JSON.stringify(w));

async function expectPage(page, want, what, timeout = 15_000) {
  let seen;
  try {
    await waitFor(
      async () => {
        seen = await readPage(page);
        return Object.entries(want).every(([k, v]) => matches(seen[k], v));
      },
      { timeout, what },
    );
  } catch {
    assert.deepEqual(seen, { ...seen, ...want }, what);
  }
}

const done = (texts) => texts.map((text) => ({ text, state: 'done' }));
const failed = (text) => ({ text, state: 'failed' });
const readJson = async (s, name) => JSON.parse(await fs.readFile(path.join(s.docker.stateDir, name), 'utf8'));
const posted = (s, api) => s.requests.filter((r) => r.method === 'POST' && new URL(r.url).pathname === api).length;

// Installs version 1.0 through the set-up page, then unpacks 1.1 over the folder (the version
// file first: the check reads it again when the archives change) with the double told `behave`
// from then on, and waits for the offer.
async function installThenOffer(s, behave = {}) {
  await waitFor(() => s.page.evaluate(() => document.getElementById('go')?.disabled === false).catch(() => false), {
    what: 'the set-up page ready',
  });
  await s.page.click('#go');
  await waitFor(() => s.page.evaluate(() => document.getElementById('vc')?.textContent === 'running').catch(() => false), {
    timeout: 30_000,
    what: 'the status page of the installation',
  });
  for (const [name, how] of Object.entries(behave)) await s.docker.behave(name, how);
  await replaceFile(path.join(s.folder.product, '__version__.txt'), '__version__ = "1.1"\n');
  await replaceFile(path.join(s.folder.product, 'images', 'kestrune.tar'), imageArchive(V2));
  await expectPage(s.page, { update: true, version: '1.0', rollback: false, rline: null }, 'the offer');
}

// How the double's container of version 1.1's image runs once made.
const v2Runs = (how) => ({ 'compose-up': { image_runs: { [V2]: how } } });

describe('update and go back', { timeout: 150_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const CASES = [
    { name: 'ok' },
    { name: 'unhealthy', behave: v2Runs({ health: 'unhealthy' }) },
    { name: 'exits', behave: v2Runs({ state: 'exited', exit_code: 3, health: '' }) },
    {
      name: 'start fails',
      behave: { 'compose-up': { rc: 1, stderr: 'Error response from daemon: port 5009 is already allocated\n', times: 1 } },
    },
    { name: 'load fails', behave: { load: { rc: 1, stderr: 'Error processing tar file: unexpected EOF\n' } } },
  ];
  let sessions = new Map();
  before(async () => {
    sessions = await startSessions(CASES, () => ({
      files: { '__version__.txt': '__version__ = "1.0"\n', 'images/kestrune.tar': imageArchive(V1) },
      docker: true,
      browser,
    }));
    await Promise.all(CASES.map((c) => installThenOffer(sessions.get(c.name), c.behave)));
  });
  after(() => stopSessions(sessions));

  it('shows the steps of an update, then the version that runs in the sidebar and Go back with its line', async () => {
    const s = sessions.get('ok');
    await s.page.click('#update');
    await expectPage(s.page, { steps: done(UPDATE_STEPS), msg: 'Done.', disabled: [] }, 'the update steps');
    await expectPage(
      s.page,
      { update: false, version: '1.1', rollback: true, goBack: 'Go back|', rline: GO_BACK_LINE, log: false },
      'the way back',
    );
    const ids = await readJson(s, 'image-ids.json');
    assert.equal(ids[TAG], V2);
    assert.equal(ids['kestrune/server:kestrune-previous'], V1);
    await screenshot(s.page, 'update-done');
    assert.deepEqual(s.errors, []);
  });

  it('runs Go back only on a second press within 10 s, then 1.0 runs with the update offered again', async () => {
    const s = sessions.get('ok');
    const asking = { msg: GO_BACK_ASKS, goBack: 'Go back (press again)|danger', disabled: [] };
    await s.page.click('#rollback');
    await expectPage(s.page, asking, 'Go back asking for a second press');
    await screenshot(s.page, 'go-back-asks');
    // One press waits at a time: a backup's Restore asks anew for itself, and Go back again.
    await s.page.click('#blist button[aria-label^="Restore the backup"]');
    await expectPage(s.page, { msg: /^Press Restore again within 10 s/, goBack: 'Go back|' }, 'Restore asking instead');
    await s.page.click('#rollback');
    await expectPage(s.page, asking, 'Go back asking again');
    assert.equal(await s.page.textContent('#blist button[aria-label^="Restore the backup"]'), 'Restore');
    // Unanswered, the question goes after its 10 s.
    await expectPage(s.page, { msg: '', goBack: 'Go back|' }, 'the question gone', 25_000);
    assert.equal(posted(s, '/api/rollback'), 0, 'a single press went back');

    await s.page.click('#rollback');
    await s.page.click('#rollback');
    await expectPage(s.page, { steps: done(GO_BACK_STEPS), msg: 'Done.', disabled: [] }, 'the way back steps');
    await expectPage(s.page, { update: true, version: '1.0', rollback: false, rline: null }, 'the offer again');
    assert.equal(posted(s, '/api/rollback'), 1);
    assert.equal((await readJson(s, 'image-ids.json'))[TAG], V1);
    assert.equal((await readJson(s, 'container.json')).image, V1);
    assert.deepEqual(s.errors, []);
  });

  const PUT_BACK_STEPS = done(['Keeping the log of version 1.1...', 'Going back to version 1.0...']);
  const FAILURES = [
    {
      name: 'unhealthy',
      steps: [...done(UPDATE_STEPS.slice(0, 4)), failed(UPDATE_STEPS[4]), ...PUT_BACK_STEPS],
      msg: new RegExp(`^Version 1\\.1 did not start: unhealthy after \\d+ s\\. ${PUT_BACK.replaceAll('.', '\\.')}$`),
      kept: true,
    },
    {
      name: 'exits',
      steps: [...done(UPDATE_STEPS.slice(0, 4)), failed(UPDATE_STEPS[4]), ...PUT_BACK_STEPS],
      msg: new RegExp(`^Version 1\\.1 did not start: exited with code 3 after \\d+ s\\. ${PUT_BACK.replaceAll('.', '\\.')}$`),
      kept: true,
    },
    {
      name: 'start fails',
      steps: [...done(UPDATE_STEPS.slice(0, 3)), failed(UPDATE_STEPS[3]), ...PUT_BACK_STEPS],
      msg: `Version 1.1 did not start: Error response from daemon: port 5009 is already allocated. ${PUT_BACK}`,
      kept: true,
    },
    {
      // Nothing had changed yet: no log to keep, nothing to put back.
      name: 'load fails',
      steps: [...done(UPDATE_STEPS.slice(0, 2)), failed(UPDATE_STEPS[2])],
      msg: 'Image load failed: Error processing tar file: unexpected EOF',
      kept: false,
    },
  ];
  for (const f of FAILURES) {
    it(`${f.name}: the failed step, its cause, the log panel, and version 1.0 running as before`, async () => {
      const s = sessions.get(f.name);
      await s.page.click('#update');
      await expectPage(s.page, { steps: f.steps, msg: f.msg, log: true, disabled: [] }, 'the failure');
      await expectPage(
        s.page,
        {
          version: '1.0',
          update: true,
          rollback: false,
          rline: null,
          kept: f.kept ? { head: 'Version 1.1 before it was put back:', text: LOG } : null,
        },
        'after the failure',
      );
      // The log of now comes first, the kept lines after it.
      await waitFor(async () => (await readPage(s.page)).logText.startsWith(LOG), {
        timeout: 15_000,
        what: 'the log of now in the panel',
      });
      // A page served now names the version that runs before it asks for anything.
      const html = await (await fetch(s.app.url)).text();
      assert.ok(html.includes('v<span id="ver">1.0</span>'), 'the sidebar of a new page');
      if (f.name === 'unhealthy') await screenshot(s.page, 'update-failed');
      assert.equal((await readJson(s, 'image-ids.json'))[TAG], V1, 'the tag names what ran before');
      const container = await readJson(s, 'container.json');
      assert.deepEqual([container.image, container.state], [V1, 'running']);
      assert.deepEqual(s.errors, []);
    });
  }
});
