// The status page's offer of an update, against the docker double: the line and the Update button
// while an archive in images/ holds another image than the engine has under its tag, Open as the
// primary button otherwise, the sidebar naming the version that runs (the folder's while none is
// recorded), an archive that changes
// while the page is open, and archives without a readable manifest that offer nothing.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  launchBrowser,
  replaceFile,
  waitFor,
  startSessions,
  stopSessions,
  screenshot,
  tarOf,
  imageArchive,
  IMAGE_V1 as V1,
  IMAGE_V2 as V2,
  IMAGE_TAG as TAG,
} from './harness.mjs';


const OFFER = 'Version 1.1 is in this folder. The container runs an older image (a1b2c3d4e5f6).';

function readOffer(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (e) => !e.hidden && e.getBoundingClientRect().height > 0;
    return {
      line: shown(el('uline')) ? el('uline').textContent : null,
      update: shown(el('update')),
      updatePrimary: el('update').className === 'primary',
      openPrimary: el('open').className === 'primary',
      sidebar: document.querySelector('.foot').textContent,
      msg: el('m').textContent,
    };
  });
}

async function expectOffer(page, want, timeout = 10_000) {
  let shown;
  try {
    await waitFor(
      async () => {
        shown = await readOffer(page);
        return Object.entries(want).every(([k, v]) => shown[k] === v);
      },
      { timeout, what: 'the update offer' },
    );
  } catch {
    assert.deepEqual(shown, { ...shown, ...want });
  }
}

const OFFERED = { line: OFFER, update: true, updatePrimary: true, openPrimary: false, msg: '' };
const NONE = { line: null, update: false, openPrimary: true, msg: '' };

describe('update offer', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const CASES = [
    { name: 'an archive whose image the engine does not have under its tag', archive: imageArchive(V2), want: OFFERED },
    { name: 'an archive of the image the engine has', archive: imageArchive(V1), want: NONE },
    { name: 'a tag the engine does not hold at all', archive: imageArchive(V2), ids: {}, want: OFFERED },
    { name: 'an archive that is not a tar', archive: 'not an archive at all\n'.repeat(40), want: NONE },
    { name: 'a tar without a manifest', archive: tarOf([['index.json', '{}']]), want: NONE },
    {
      name: 'the container is gone: the line says the image is not run yet',
      archive: imageArchive(V2),
      container: null,
      want: { ...OFFERED, line: 'Version 1.1 is in this folder. The container does not run it yet.' },
    },
    {
      name: 'the engine cannot be asked: nothing is offered on a guess',
      archive: imageArchive(V2),
      behave: { image: { rc: 1, stderr: 'Cannot connect to the Docker daemon\n' } },
      want: NONE,
    },
  ];

  let sessions = new Map();
  before(async () => {
    sessions = await startSessions(CASES, (c) => ({
      envFile: true,
      files: { '__version__.txt': '__version__ = "1.1"\n', 'images/kestrune.tar': c.archive },
      docker: {
        container: c.container === null ? undefined : { state: 'running', health: '', image: V1 },
        imageIds: c.ids ?? { [TAG]: V1 },
        behave: c.behave,
      },
      browser,
    }));
  });
  after(() => stopSessions(sessions));

  it('offers the update exactly when an archive holds another image, the sidebar naming the version that runs', async () => {
    await Promise.all(
      CASES.map(async (c) => {
        const s = sessions.get(c.name);
        await expectOffer(s.page, c.want).catch((e) => {
          e.message = `${c.name}: ${e.message}`;
          throw e;
        });
        const { sidebar } = await readOffer(s.page);
        assert.match(sidebar, /^v1\.1\b/, c.name);
        assert.deepEqual(s.errors, [], c.name);
      }),
    );
    await screenshot(sessions.get(CASES[0].name).page, 'update-offer');
  });

  it('asks the engine about each tag, and about the running container only while an update is there', async () => {
    const inspects = async (c) =>
      (await sessions.get(c.name).docker.calls()).filter((k) => k.argv[0] === 'image' || k.argv[0] === 'inspect');
    const offered = await inspects(CASES[0]);
    assert.ok(offered.some((k) => JSON.stringify(k.argv) === JSON.stringify(['image', 'inspect', '--format', '{{.Id}}', TAG])));
    assert.ok(offered.some((k) => k.argv[0] === 'inspect' && k.argv[2].startsWith('{{.Image}}')));
    const same = await inspects(CASES[1]);
    assert.ok(same.length >= 1);
    assert.ok(!same.some((k) => k.argv[0] === 'inspect'), 'no update: the container is not asked');
    // Archives that cannot be read ask the engine nothing.
    assert.deepEqual(await inspects(CASES[3]), []);
    assert.deepEqual(await inspects(CASES[4]), []);
    for (const c of CASES) {
      const loads = (await sessions.get(c.name).docker.calls()).filter((k) => k.argv[0] === 'load');
      assert.deepEqual(loads, [], `${c.name}: an offer loads nothing`);
    }
  });

  it('follows archives that change while the page is open, and an update made from outside', async () => {
    const s = sessions.get(CASES[1].name);
    const archive = path.join(s.folder.product, 'images', 'kestrune.tar');
    await expectOffer(s.page, NONE);
    await replaceFile(archive, imageArchive(V2));
    await expectOffer(s.page, OFFERED);
    // A second archive of the same image beside it changes nothing; taking the newer one away
    // again ends the offer.
    await fs.writeFile(path.join(s.folder.product, 'images', 'other.tar'), imageArchive(V1));
    await replaceFile(archive, imageArchive(V1));
    await expectOffer(s.page, NONE);
    // The update made from outside: the engine now has V2 under the tag, the archive holds V2.
    await replaceFile(path.join(s.docker.stateDir, 'image-ids.json'), JSON.stringify({ [TAG]: V2 }));
    await fs.rm(path.join(s.folder.product, 'images', 'other.tar'));
    await replaceFile(archive, imageArchive(V2));
    await expectOffer(s.page, NONE);
    const trace = await fs.readFile(path.join(s.folder.temp, 'kestrune_control_trace.log'), 'utf8');
    assert.doesNotMatch(trace, /check failed/);
  });
});
