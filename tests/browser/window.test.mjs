// The app window as a desktop user meets it: the app starts Debian's chromium itself, headful
// on an Xvfb display and with none of the switches that keep a hidden page's timers running, as
// the desktop's default browser. Its page polls, so the window walk ends at that first launch:
// no second browser, no tab, and the app stays.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  chromiumPath,
  installDockerDouble,
  makeProductFolder,
  startApp,
  startXvfb,
  waitFor,
} from './harness.mjs';

async function writeExecutable(file, text) {
  await fs.mkdir(path.dirname(file), { recursive: true });
  await fs.writeFile(file, text);
  await fs.chmod(file, 0o755);
}

describe('the app window in a headful chromium', { timeout: 120_000 }, () => {
  let x;
  before(async () => {
    x = await startXvfb();
  });
  after(async () => {
    await x?.stop();
  });

  it('a window whose page polls ends the walk at the first launch', async () => {
    const folder = await makeProductFolder({ envFile: true });
    const launches = path.join(folder.root, 'launches.log');
    let app;
    try {
      const docker = await installDockerDouble(folder, { container: { state: 'running' } });
      // The desktop's default browser: chromium, through a launcher that notes each start (its
      // pid, which chromium keeps) and, as root, adds the switch chromium refuses to run without.
      const noSandbox = process.getuid?.() === 0 ? ' --no-sandbox' : '';
      await writeExecutable(
        path.join(folder.root, 'opt', 'browser'),
        `#!/bin/sh\necho "$$ $1" >> '${launches}'\nexec '${chromiumPath()}'${noSandbox} "$@"\n`,
      );
      const desktopBin = path.join(folder.root, 'desktop-bin');
      await writeExecutable(
        path.join(desktopBin, 'xdg-settings'),
        '#!/bin/sh\necho kestrune-browser.desktop\n',
      );
      await writeExecutable(
        path.join(folder.root, 'share', 'applications', 'kestrune-browser.desktop'),
        `[Desktop Entry]\nType=Application\nName=Browser\nExec=${folder.root}/opt/browser %U\n`,
      );
      app = await startApp(folder, {
        env: {
          ...docker.env,
          DISPLAY: x.display,
          XDG_DATA_HOME: path.join(folder.root, 'share'),
          XDG_DATA_DIRS: path.join(folder.root, 'no-data'),
        },
        pathDirs: [...docker.pathDirs, desktopBin],
      });

      const lines = async () =>
        (await fs.readFile(launches, 'utf8').catch(() => '')).split('\n').filter(Boolean);
      await waitFor(async () => (await lines()).length > 0, { timeout: 20_000, what: 'a launch' });
      // Past the wait after a launch: nothing more was started.
      await sleep(17_000);
      const started = await lines();
      assert.equal(started.length, 1, started.join('\n'));
      assert.equal(started[0].split(' ')[1], `--app=${app.url}`);
      assert.deepEqual(await app.xdgOpenCalls(), [], 'a tab opened');
      const trace = await app.readTrace();
      // Other threads' lines may come between the two.
      assert.match(trace, / ui: app-mode window via browser\n(?:.*\n)*.* ui: a page polled, the window walk ends\n/);
      assert.doesNotMatch(trace, /no page polled/);
      assert.equal(app.hasExited(), false);
    } finally {
      // The window goes with its process group (the app starts it in a session of its own).
      const text = await fs.readFile(launches, 'utf8').catch(() => '');
      for (const line of text.split('\n').filter(Boolean)) {
        const pid = line.split(' ')[0];
        const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
        const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
        try {
          if (group > 1) process.kill(-group, 'SIGKILL');
        } catch {}
      }
      await app?.kill();
      await fs.rm(folder.root, { recursive: true, force: true });
    }
  });
});
