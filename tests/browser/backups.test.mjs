// The status page's backups against the docker double: Back up now with its steps, its outcome
// and the new backup listed, held with the rest while the engine is down; the list newest first
// with its kinds and an unreadable file's reason, a Delete armed on a backup that stays aimed at
// it while the list is redrawn with a newer backup on top, Restore's question, and the set-up
// page's offer to restore the newest readable backup.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startSession, launchBrowser, screenshot, waitFor, tarOf, imageArchive, IMAGE_V1, IMAGE_TAG } from './harness.mjs';

// A backup as the app writes one: a mount's tar (its root the destination's name), the
// configuration, and backup.json last.
function backupOf({ created, kind = 'manual', version = '1.0.0' }) {
  const inner = tarOf([['data/notes.txt', 'kept']]);
  const info = {
    format: 1,
    created,
    kind,
    version,
    images: [IMAGE_V1],
    project: 'product',
    mounts: [{ destination: '/data', type: 'bind', source: 'data', entries: 1, bytes: 4 }],
  };
  return tarOf([
    ['mounts/1.tar', inner],
    ['product/.env', 'SECRET_KEY=x\n'],
    ['backup.json', JSON.stringify(info)],
  ]);
}

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core');
// The palette's own contrast findings on the status page, which the accessibility test knows.
const KNOWN_FINDINGS = ['color-contrast #u', 'color-contrast #ver', 'color-contrast .bar', 'color-contrast .foot'];

const OLDER = 'kestrune-20270102-090000-1.0.0.tar';
const NEWER = 'kestrune-20270103-120000-0.9.tar';
const NEWEST = 'kestrune-20270104-183000-1.0.0.tar';
const BROKEN = 'kestrune-20270101-000000-1.0.0.tar';

const rows = (page) =>
  page.$$eval('#blist li', (lis) =>
    lis.map((li) => ({
      what: li.querySelector('.bwhat').textContent,
      buttons: [...li.querySelectorAll('button')].map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`),
    })),
  );

describe('backups', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it('Back up now shows its steps, names the backup it saved and lists it; with the engine down none of it can be pressed', async () => {
    const s = await startSession({
      envFile: 'SECRET_KEY=x\n',
      files: { 'data/notes.txt': 'kept' },
      docker: {
        container: { state: 'running', health: '', image: IMAGE_V1 },
        imageIds: { [IMAGE_TAG]: IMAGE_V1 },
        volumes: ['product_state'],
      },
      browser,
    });
    try {
      const { page, docker } = s;
      const steps = () => page.$$eval('#steps li', (lis) => lis.map((li) => `${li.className}|${li.querySelector('.text').textContent}`));
      const backupButton = () => page.$eval('#backup', (b) => (b.disabled ? 'off' : 'on'));
      await waitFor(async () => (await backupButton()) === 'on' && !(await page.$eval('#bnone', (e) => e.hidden)), {
        what: 'an empty list and Back up now',
      });

      // Caught while it copies the first mount.
      await docker.hold('cp');
      await page.click('#backup');
      await docker.reached('cp');
      await waitFor(async () => (await steps()).length === 2, { what: 'the steps up to the copy' });
      assert.deepEqual(await steps(), ['done|Stopping the container...', '|Saving the data (1 of 2: /data)...']);
      assert.equal(await page.textContent('#m'), 'Saving the data (1 of 2: /data)...');
      assert.equal(await backupButton(), 'off');
      await docker.release('cp');

      const saved = /^Backup saved: (kestrune-[\w.-]+\.tar) \((\d+ bytes|\d+ kB)\)\.$/;
      const outcome = await waitFor(async () => saved.exec(await page.textContent('#m')) ?? undefined, { what: 'the outcome' });
      const name = outcome[1];
      assert.equal(await page.getAttribute('#m', 'class'), 'msg ok');
      assert.deepEqual(await steps(), [
        'done|Stopping the container...',
        'done|Saving the data (1 of 2: /data)...',
        'done|Saving the data (2 of 2: /state)...',
        'done|Saving the configuration...',
        'done|Starting the container...',
        `done|${outcome[0]}`,
      ]);
      const { size } = await fs.stat(path.join(s.folder.product, 'backups', name));
      assert.equal(outcome[2], size >= 1000 ? `${Math.round(size / 1000)} kB` : `${size} bytes`);
      await waitFor(async () => (await rows(page)).length === 1, { what: 'the new backup listed' });
      const [row] = await rows(page);
      assert.match(row.what, / · \d+ (bytes|kB)$/);
      assert.deepEqual(row.buttons, ['Restore', 'Delete']);
      assert.ok(await page.$(`button[aria-label="Restore the backup ${name}"]`), 'the row is not the new backup');
      assert.equal(await backupButton(), 'on');

      // The engine down: nothing that would run docker can be pressed, until it is back.
      await docker.behave('engine', { rc: 1, stdout: '\n', stderr: 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n' });
      const held = async () => ({ backup: await backupButton(), list: (await rows(page)).map((r) => r.buttons) });
      await waitFor(async () => JSON.stringify(await held()) === JSON.stringify({ backup: 'off', list: [['Restore (off)', 'Delete (off)']] }), {
        what: 'the actions held while the engine is down',
        timeout: 15_000,
      });
      await docker.behave('engine', null);
      await waitFor(async () => JSON.stringify(await held()) === JSON.stringify({ backup: 'on', list: [['Restore', 'Delete']] }), {
        what: 'the actions free again',
        timeout: 15_000,
      });
      assert.deepEqual(s.errors, []);
    } finally {
      await s.stop();
    }
  });

  it('lists the backups newest first; an armed Delete stays on its backup while a newer one arrives', async () => {
    const s = await startSession({
      envFile: 'SECRET_KEY=x\n',
      files: {
        [`backups/${OLDER}`]: backupOf({ created: '2027-01-02T09:00:00Z', kind: 'before-update' }),
        [`backups/${NEWER}`]: backupOf({ created: '2027-01-03T12:00:00Z', version: '0.9' }),
        [`backups/${BROKEN}`]: 'not a backup',
        'images/kestrune.tar': imageArchive(IMAGE_V1),
      },
      docker: { container: { state: 'running' } },
      browser,
    });
    try {
      const { page } = s;
      await waitFor(async () => (await rows(page)).length === 3, { what: 'the list' });
      const listed = await rows(page);
      assert.match(listed[0].what, /^3 January 2027, \d\d:\d\d · version 0\.9 · \d+ kB$/);
      assert.match(listed[1].what, /^2 January 2027, \d\d:\d\d · version 1\.0\.0 · before update · /);
      assert.match(listed[2].what, new RegExp(`^${BROKEN} · unreadable: `));
      assert.deepEqual(listed[2].buttons, ['Restore (off)', 'Delete']);

      // Delete armed on the older backup, then a newer one copied in by hand.
      await page.click(`button[aria-label="Delete the backup ${OLDER}"]`);
      const question = await page.textContent('#m');
      assert.match(question, /^Press Delete again within 10 s: the backup of 2 January 2027, /);
      await fs.writeFile(path.join(s.folder.product, 'backups', NEWEST), backupOf({ created: '2027-01-04T18:30:00Z' }));
      await waitFor(async () => (await rows(page)).length === 4, { what: 'the new backup listed', timeout: 20_000 });
      const redrawn = await rows(page);
      assert.match(redrawn[0].what, /^4 January 2027/);
      assert.deepEqual(redrawn[2].buttons, ['Restore', 'Delete (press again)'], 'the armed button moved or went');
      assert.equal(await page.textContent('#m'), question);
      await page.click(`button[aria-label="Delete the backup ${OLDER}"]`);
      await waitFor(async () => (await rows(page)).length === 3, { what: 'the backup deleted' });
      await assert.rejects(fs.stat(path.join(s.folder.product, 'backups', OLDER)));
      await fs.stat(path.join(s.folder.product, 'backups', NEWER));

      // Restore asks first, and says when the backup's version is not the one that runs.
      await page.click(`button[aria-label="Restore the backup ${NEWER}"]`);
      assert.match(
        await page.textContent('#m'),
        /^Press Restore again within 10 s: the data of now is replaced by that of 3 January 2027, \d\d:\d\d\. A backup of it is made first\. This backup was made with version 0\.9; Kestrune now runs version 1\.0\.0\.$/,
      );
      await screenshot(page, 'backups');
      // The list passes the audit the other sections pass.
      await page.addScriptTag({ path: AXE_SCRIPT });
      const findings = await page.evaluate(async () =>
        (await window.axe.run(document)).violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}`)),
      );
      assert.deepEqual(findings.filter((f) => !KNOWN_FINDINGS.includes(f)), []);
      // The list fits the app's window and a narrow one without scrolling sideways.
      for (const narrow of [700, 400]) {
        await page.setViewportSize({ width: narrow, height: 620 });
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= narrow, `the list scrolls sideways at ${narrow} px (${width} px)`);
      }
      await screenshot(page, 'backups-400');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.stop();
    }
  });

  it('a name that is not a backup of the folder is refused before anything runs', async () => {
    const s = await startSession({ envFile: 'SECRET_KEY=x\n', docker: { container: { state: 'running' } }, browser });
    try {
      for (const name of ['../x.tar', '/etc/passwd', 'kestrune-1.tar', 'kestrune-a/../b.tar', '']) {
        const r = await s.page.evaluate((n) => Poll.post('/api/restore', { name: n }), name);
        assert.deepEqual(r, { msg: 'There is no such backup.' }, name);
        const d = await s.page.evaluate((n) => Poll.post('/api/delete_backup', { name: n }), name);
        assert.deepEqual(d, { msg: 'There is no such backup.' }, name);
      }
      const calls = await s.docker.calls();
      assert.ok(!calls.some((k) => k.argv[0] === 'cp' || k.argv.includes('stop')), 'a refused name ran docker');
    } finally {
      await s.stop();
    }
  });

  it('the set-up page offers the newest readable backup beside a new installation', async () => {
    const s = await startSession({
      files: {
        [`backups/${OLDER}`]: backupOf({ created: '2027-01-02T09:00:00Z' }),
        [`backups/${NEWEST}`]: 'cut short',
        'images/kestrune.tar': imageArchive(IMAGE_V1),
      },
      docker: true,
      browser,
    });
    try {
      const { page } = s;
      await waitFor(async () => !(await page.$eval('#go', (b) => b.disabled)), { what: 'the prerequisites' });
      const restore = await page.$eval('#restore', (b) => ({ hidden: b.hidden, text: b.textContent, disabled: b.disabled }));
      assert.equal(restore.hidden, false);
      assert.equal(restore.disabled, false);
      assert.match(restore.text, /^Restore the backup of 2 January 2027, \d\d:\d\d \(version 1\.0\.0\)$/);
      await screenshot(page, 'setup-restore');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.stop();
    }
  });

  it("with Docker holding the product's data, the restore asks for a second press as the installation does", async () => {
    const s = await startSession({
      files: {
        [`backups/${OLDER}`]: backupOf({ created: '2027-01-02T09:00:00Z' }),
        'images/kestrune.tar': imageArchive(IMAGE_V1),
      },
      docker: { volumes: ['product_data'] },
      browser,
    });
    try {
      const { page } = s;
      await waitFor(async () => !(await page.$eval('#restore', (b) => b.disabled)), { what: 'the prerequisites' });
      await waitFor(async () => !(await page.$eval('#w', (w) => w.hidden)), { what: 'the warning' });
      const label = await page.textContent('#restore');
      await page.click('#restore');
      assert.equal(await page.textContent('#m'), `Press \u201c${label}\u201d again within 10 s to delete the data.`);
      // The first press ran nothing.
      const calls = await s.docker.calls();
      assert.ok(!calls.some((k) => k.argv[0] === 'load' || k.argv.includes('down')), 'the first press ran docker');
      // Install's own question is another button's: pressing it asks again for itself.
      await page.click('#go');
      assert.match(await page.textContent('#m'), /^Press \u201cDelete the data and install again\u201d again/);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.stop();
    }
  });
});
