// Shared plumbing for the browser tests: a throw-away product folder, the app started in it with
// its folders and PATH redirected, and a headless Chromium (Debian's, through playwright-core)
// looking at the page it serves.
//
//   const s = await startSession({ envFile: true, docker: { container: { state: 'running' } } });
//   ... s.page, s.requests, s.app.readTrace(), s.docker.calls() ...
//   await s.stop();

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { constants as fsc, accessSync, existsSync, realpathSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SCREENSHOT_DIR = path.join(REPO_ROOT, 'build', 'screenshots');

// The size of the app window the launcher opens.
export const APP_VIEWPORT = { width: 700, height: 620 };

const TRACE_FILE = 'kestrune_control_trace.log';
const LOCAL_DIR = 'KestruneServer';
const PORT_FILE = 'control-port.txt';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Polls `probe` until it returns something other than undefined/false.
export async function waitFor(probe, { timeout = 10_000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

export function appBinary() {
  const bin = process.env.KESTRUNE_BIN || path.join(REPO_ROOT, 'build', 'dev', 'kestrune-control');
  if (!existsSync(bin)) {
    throw new Error(`app binary not found at ${bin}; build it or set KESTRUNE_BIN`);
  }
  return bin;
}

export function chromiumPath() {
  if (process.env.KESTRUNE_CHROMIUM) return process.env.KESTRUNE_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found on PATH; install it or set KESTRUNE_CHROMIUM');
  }
}

async function writeExecutable(file, text) {
  await fs.writeFile(file, text);
  await fs.chmod(file, 0o755);
}

// A fresh folder tree for one app run:
//   product/  the app's own folder: the binary, docker-compose.yml, optionally .env and `files`
//   temp/     $TEMP (trace log)
//   local/    $LOCALAPPDATA (port file, browser profile)
//   bin/      first on PATH; holds the fake xdg-open
export async function makeProductFolder({ envFile = false, files = {} } = {}) {
  const bin = appBinary();
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'kestrune-browser-'));
  try {
    return await fillProductFolder(root, bin, { envFile, files });
  } catch (e) {
    await fs.rm(root, { recursive: true, force: true });
    throw e;
  }
}

async function fillProductFolder(root, bin, { envFile, files }) {
  const dirs = {
    root,
    product: path.join(root, 'product'),
    temp: path.join(root, 'temp'),
    local: path.join(root, 'local'),
    bin: path.join(root, 'bin'),
  };
  for (const d of [dirs.product, dirs.temp, dirs.local, dirs.bin]) await fs.mkdir(d);

  const exe = path.join(dirs.product, 'kestrune-control');
  await fs.copyFile(bin, exe, fsc.COPYFILE_FICLONE);
  await fs.chmod(exe, 0o755);
  await fs.writeFile(path.join(dirs.product, 'docker-compose.yml'), '');
  if (envFile) {
    await fs.writeFile(path.join(dirs.product, '.env'), typeof envFile === 'string' ? envFile : '');
  }
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(dirs.product, name);
    await fs.mkdir(path.dirname(target), { recursive: true });
    await fs.writeFile(target, content);
  }

  // Stands in for the desktop's URL opener: notes what it was asked to open, opens nothing.
  const xdgLog = path.join(root, 'xdg-open.log');
  await writeExecutable(
    path.join(dirs.bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${xdgLog}'\nexit 0\n`,
  );
  return { ...dirs, exe, xdgLog };
}

// Replaces `file` whole through a temporary file beside it, so that no reader sees half of it.
export async function replaceFile(file, text) {
  const tmp = `${file}.tmp-${process.pid}-${Math.random().toString(16).slice(2)}`;
  await fs.writeFile(tmp, text);
  await fs.rename(tmp, file);
}

export function dockerDoubleBinary() {
  return path.join(path.dirname(appBinary()), 'docker-double');
}

// The docker test double as `docker` for an app run in `folder`: root/docker-bin (for PATH)
// holds the link, root/docker-state the container, the call log and the behaviour files.
//   container: {state, health} the double starts with; none when left out
//   behave:    {NAME: how} written to behave/NAME.json (NAME: version, compose-ps, compose-up, ...);
//              how.when_exists: HOLD holds the command until docker.release(HOLD)
//   volumes:   the names of the volumes the double holds ("PROJECT_data")
//   imageIds:  {TAG: "sha256:..."}, the images the double holds; container.image, when given, is
//              the ID of the image its container runs
// Pass `env` and `pathDirs` on to startApp.
export async function installDockerDouble(folder, { container, behave = {}, volumes, imageIds } = {}) {
  const exe = dockerDoubleBinary();
  if (!existsSync(exe)) throw new Error(`docker double not found at ${exe}; build it first`);
  const binDir = path.join(folder.root, 'docker-bin');
  const stateDir = path.join(folder.root, 'docker-state');
  const behaveDir = path.join(stateDir, 'behave');
  await fs.mkdir(binDir);
  await fs.mkdir(behaveDir, { recursive: true });
  await fs.symlink(exe, path.join(binDir, 'docker'));

  const docker = {
    binDir,
    stateDir,
    env: { KESTRUNE_DOCKER_STATE: stateDir },
    pathDirs: [binDir],
    setContainer: (state, health = '') =>
      replaceFile(path.join(stateDir, 'container.json'), JSON.stringify({ state, health })),
    removeContainer: () => fs.rm(path.join(stateDir, 'container.json'), { force: true }),
    // How the double answers command NAME from now on; `how` null restores the normal answer.
    behave: (name, how) =>
      how == null
        ? fs.rm(path.join(behaveDir, `${name}.json`), { force: true })
        : replaceFile(path.join(behaveDir, `${name}.json`), JSON.stringify(how)),
    // Holds command NAME (a behaviour name, as for behave) at its start until release(hold):
    // `how` says how it answers once released. A hold of the same name released before is
    // closed again.
    hold: async (name, how = {}, hold = name) => {
      await fs.rm(path.join(stateDir, hold), { force: true });
      await fs.rm(path.join(stateDir, 'held', hold), { force: true });
      await docker.behave(name, { ...how, when_exists: hold });
    },
    release: (hold) => fs.writeFile(path.join(stateDir, hold), ''),
    // Ends each command still held: the app's commands outlive it, and one held would wait for
    // a release that no longer comes.
    endHeld: async () => {
      for (const pid of await fs.readdir(path.join(stateDir, 'waiting')).catch(() => [])) {
        try {
          // Only the double: the pid of one that has just ended may be another's now.
          if (realpathSync(`/proc/${pid}/exe`) !== realpathSync(exe)) continue;
          process.kill(Number(pid), 'SIGKILL');
        } catch {}
      }
    },
    // Resolves once a command waits for release(hold) (the double then has recorded its call).
    reached: (hold, opts) =>
      waitFor(() => existsSync(path.join(stateDir, 'held', hold)), {
        what: `a docker command held on ${hold}`,
        ...opts,
      }),
    // Every call so far, oldest first: {argv, cwd, fds}.
    calls: async () =>
      (await readText(path.join(stateDir, 'calls.jsonl')))
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line)),
  };
  if (container?.image) {
    await fs.writeFile(path.join(stateDir, 'container.json'), JSON.stringify(container));
  } else if (container) {
    await docker.setContainer(container.state, container.health ?? '');
  }
  if (imageIds) await fs.writeFile(path.join(stateDir, 'image-ids.json'), JSON.stringify(imageIds));
  if (volumes) await fs.writeFile(path.join(stateDir, 'volumes.txt'), volumes.map((v) => `${v}\n`).join(''));
  for (const [name, how] of Object.entries(behave)) await docker.behave(name, how);
  return docker;
}

async function readText(file) {
  try {
    return await fs.readFile(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return '';
    throw e;
  }
}

// The file a program started with this PATH runs as `name`: the first on it that may be run, or
// null.
export function onPath(name, pathList) {
  for (const dir of pathList.split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      if (!statSync(file).isFile()) continue;
      accessSync(file, fsc.X_OK);
      return file;
    } catch {}
  }
  return null;
}

// Whether `file` is the docker test double.
function isDockerDouble(file) {
  try {
    return realpathSync(file) === realpathSync(dockerDoubleBinary());
  } catch {
    return false;
  }
}

// The app's PATH: `pathDirs`, the fake xdg-open's folder, then the inherited PATH. The machine's
// own docker never answers the app: where no docker double comes first, the inherited folders
// that hold a docker are left out, and docker is not installed for the app.
function appPath(folder, pathDirs) {
  const inherited = (process.env.PATH ?? '/usr/bin:/bin').split(path.delimiter).filter(Boolean);
  const own = [...pathDirs, folder.bin];
  const first = onPath('docker', own.join(path.delimiter));
  const kept = first ? inherited : inherited.filter((dir) => !onPath('docker', dir));
  const full = [...own, ...kept].join(path.delimiter);
  const docker = onPath('docker', full);
  if (docker && !isDockerDouble(docker)) {
    throw new Error(`the app would run ${docker} as docker instead of the docker double`);
  }
  return full;
}

// Starts the app in `folder` (from makeProductFolder) and waits until it answers on its port.
// `env` adds to or overrides the child's environment; `pathDirs` go on PATH ahead of everything,
// the fake xdg-open's folder included. `docker` is the double, when `pathDirs` bring it, or is not
// installed (see appPath).
// The app sees no display unless `env` gives it one: a test run under Xvfb (or from a desktop) must
// not have the app open real browser windows beside the page the test drives.
export async function startApp(folder, { env = {}, pathDirs = [] } = {}) {
  const { DISPLAY, WAYLAND_DISPLAY, ...inherited } = process.env;
  const childEnv = {
    ...inherited,
    TEMP: folder.temp,
    TMPDIR: folder.temp,
    LOCALAPPDATA: folder.local,
    ...env,
    PATH: appPath(folder, pathDirs),
  };
  // While another session copies its binary, a process forked meanwhile holds that copy open for
  // writing until it execs, and starting it fails with ETXTBSY: a moment later it starts.
  let child;
  for (let tries = 1; ; tries++) {
    try {
      child = spawn(folder.exe, [], {
        cwd: folder.product,
        env: childEnv,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      break;
    } catch (e) {
      if (e.code !== 'ETXTBSY' || tries >= 100) throw e;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ error }));
  });
  let exitInfo = null;
  exited.then((info) => (exitInfo = info));

  const portFile = path.join(folder.local, LOCAL_DIR, PORT_FILE);
  const traceFile = path.join(folder.temp, TRACE_FILE);
  const app = {
    folder,
    pid: child.pid,
    port: 0,
    url: '',
    origin: '',
    env: childEnv,
    portFile,
    traceFile,
    exited,
    output: () => output,
    hasExited: () => exitInfo !== null,
    readTrace: () => readText(traceFile),
    // Resolves with the trace text once a line matches `re`.
    waitForTrace: (re, opts) =>
      waitFor(async () => {
        const t = await readText(traceFile);
        return re.test(t) ? t : undefined;
      }, { what: `trace line ${re}`, ...opts }),
    // One entry per run of the fake xdg-open: its arguments, space-joined.
    xdgOpenCalls: async () => (await readText(folder.xdgLog)).split('\n').filter(Boolean),
    async kill() {
      if (exitInfo) return exitInfo;
      try {
        process.kill(child.pid, 'SIGTERM');
      } catch {}
      const done = await Promise.race([exited, sleep(3000).then(() => null)]);
      if (done) return done;
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
      return exited;
    },
  };

  const fail = async (why) => {
    await app.kill();
    throw new Error(`${why}\n--- app output ---\n${output}\n--- trace ---\n${await app.readTrace()}`);
  };

  try {
    app.port = await waitFor(async () => {
      if (exitInfo) throw new Error(`app exited early: ${JSON.stringify(exitInfo)}`);
      const text = await readText(portFile);
      return /^\d+$/.test(text) ? Number(text) : undefined;
    }, { timeout: 15_000, what: 'the port file' });
    app.origin = `http://127.0.0.1:${app.port}`;
    app.url = `${app.origin}/`;
    await waitFor(async () => {
      if (exitInfo) throw new Error(`app exited early: ${JSON.stringify(exitInfo)}`);
      try {
        const r = await fetch(app.url, { signal: AbortSignal.timeout(2000) });
        await r.arrayBuffer();
        return r.ok;
      } catch {
        return false;
      }
    }, { timeout: 15_000, what: `the server at ${app.url}` });
  } catch (e) {
    await fail(e.message);
  }
  return app;
}

// Switches playwright passes by default that stop Chromium throttling the timers of pages it
// takes for hidden; a user's browser has none of them.
const THROTTLING_OFF = [
  '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows',
  '--disable-renderer-backgrounding',
];

// Headless, unless KESTRUNE_HEADFUL=1: then a headful Chromium (on the X display, Xvfb in the
// tests) without THROTTLING_OFF, for what depends on the page's timers.
export function launchBrowser() {
  const headful = process.env.KESTRUNE_HEADFUL === '1';
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: !headful,
    args: CHROMIUM_ARGS,
    ...(headful ? { ignoreDefaultArgs: THROTTLING_OFF } : {}),
  });
}

// Opens the app's page in a new context. Every request the page makes, each response, each
// failed request and each uncaught page error is recorded on the returned object. `prepare`, when
// given, is called with the context before the page opens (for init scripts and bindings).
export async function openPage(
  browser,
  app,
  { viewport = APP_VIEWPORT, path: urlPath = '/', prepare } = {},
) {
  const context = await browser.newContext({ viewport });
  const requests = [];
  const responses = [];
  const failures = [];
  const errors = [];
  context.on('request', (r) =>
    requests.push({ url: r.url(), method: r.method(), type: r.resourceType(), at: Date.now(), body: r.postData() }),
  );
  context.on('response', (r) =>
    responses.push({ url: r.url(), status: r.status(), response: r }),
  );
  context.on('requestfailed', (r) =>
    failures.push({ url: r.url(), error: r.failure()?.errorText ?? '' }),
  );
  // Nothing leaves the machine: requests to any other host are recorded, then aborted.
  await context.route(
    (url) => !LOOPBACK_HOSTS.has(url.hostname),
    (route) => route.abort('blockedbyclient'),
  );
  if (prepare) await prepare(context);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(new URL(urlPath, app.url).href, { waitUntil: 'load' });
  return { context, page, requests, responses, failures, errors };
}

// One session per case, started side by side, by case name; a failed start stops the others.
export async function startSessions(cases, optionsOf) {
  const sessions = new Map();
  const started = await Promise.allSettled(
    cases.map((c) => startSession(optionsOf(c)).then((s) => sessions.set(c.name, s))),
  );
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) {
    await stopSessions(sessions);
    throw failed.reason;
  }
  return sessions;
}

export async function stopSessions(sessions) {
  await Promise.all([...sessions.values()].map((s) => s.stop()));
}

// The document's scrolled size: the app window's size when nothing scrolls or overflows.
export function pageExtent(page) {
  return page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    height: document.documentElement.scrollHeight,
  }));
}

// The main area's children as plain data: tag, class, id, text (a row's text nodes one by one)
// and each button as "id|class|label", to compare a page's layout in one assertion.
export function mainLayout(page) {
  return page.locator('.main').evaluate((main) =>
    [...main.children].map((el) => ({
      tag: el.tagName.toLowerCase(),
      cls: el.className,
      id: el.id,
      text: el.matches('.row') ? [...el.childNodes].map((n) => n.textContent) : el.textContent,
      buttons: [...el.querySelectorAll('button')].map((b) => `${b.id}|${b.className}|${b.textContent}`),
    })),
  );
}

export async function screenshot(page, name) {
  await fs.mkdir(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name.endsWith('.png') ? name : `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Product folder, app, browser and page in one go. Options: envFile, files (for the folder),
// docker (true or the options of installDockerDouble: the double as `docker`), env, pathDirs
// (for the app), viewport, prepare (for the page, see openPage), browser (one to open the page
// in instead of a new one; it is left open). stop() undoes all of it.
export async function startSession({
  envFile,
  files,
  docker: dockerOptions,
  env = {},
  pathDirs = [],
  viewport,
  prepare,
  browser: sharedBrowser,
} = {}) {
  const folder = await makeProductFolder({ envFile, files });
  let app;
  let browser = sharedBrowser;
  let context;
  let docker;
  const stop = async () => {
    if (sharedBrowser) await context?.close().catch(() => {});
    else await browser?.close().catch(() => {});
    await app?.kill();
    await docker?.endHeld();
    await fs.rm(folder.root, { recursive: true, force: true });
  };
  try {
    if (dockerOptions) {
      docker = await installDockerDouble(folder, dockerOptions === true ? {} : dockerOptions);
      env = { ...docker.env, ...env };
      pathDirs = [...docker.pathDirs, ...pathDirs];
    }
    app = await startApp(folder, { env, pathDirs });
    browser ??= await launchBrowser();
    const view = await openPage(browser, app, { viewport, prepare });
    context = view.context;
    return { folder, app, browser, docker, ...view, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// One child process, ended by its pid when the test is done.
export function startChild(cmd, args, options) {
  const child = spawn(cmd, args, options);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  exited.then(() => (done = true));
  const stop = async () => {
    if (done) return;
    try {
      child.kill('SIGTERM');
    } catch {}
    if (await Promise.race([exited, sleep(3000).then(() => null)])) return;
    try {
      child.kill('SIGKILL');
    } catch {}
    await exited;
  };
  return { child, exited, stop, hasExited: () => done };
}

// An X server of its own; resolves with its display name once it takes clients.
export async function startXvfb() {
  const x = startChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let err = '';
  x.child.stderr.on('data', (d) => (err += d));
  let out = '';
  x.child.stdio[3].on('data', (d) => (out += d));
  const number = await waitFor(() => {
    if (x.hasExited()) throw new Error(`Xvfb ended: ${err}`);
    return /^\d+\n/.test(out) ? out.trim() : undefined;
  }, { timeout: 15_000, what: 'Xvfb' });
  return { ...x, display: `:${number}` };
}

// Two image IDs and the tag of the update tests' archives.
export const IMAGE_V1 = `sha256:${'a1b2c3d4e5f6'}${'0'.repeat(52)}`;
export const IMAGE_V2 = `sha256:${'9f8e7d6c5b4a'}${'1'.repeat(52)}`;
export const IMAGE_TAG = 'kestrune/server:latest';

// A tar archive (ustar headers) of the given members, as `docker save` writes one.
export function tarOf(members) {
  const blocks = [];
  for (const [name, text] of members) {
    const data = Buffer.from(text);
    const h = Buffer.alloc(512);
    h.write(name, 0, 100, 'utf8');
    h.write('0000644\0', 100);
    h.write('0000000\0', 108);
    h.write('0000000\0', 116);
    h.write(data.length.toString(8).padStart(11, '0') + '\0', 124);
    h.write('00000000000\0', 136);
    h.write('0', 156);
    h.write('ustar\0' + '00', 257, 'binary');
    h.fill(' ', 148, 156);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return Buffer.concat(blocks);
}
// An image archive as `docker save` writes one in the OCI layout: its config blob, manifest.json
// naming it under IMAGE_TAG, and oci-layout.
export const imageArchive = (id) =>
  tarOf([
    [`blobs/sha256/${id.slice(7)}`, '{}'],
    ['manifest.json', JSON.stringify([{ Config: `blobs/sha256/${id.slice(7)}`, RepoTags: [IMAGE_TAG], Layers: [] }])],
    ['oci-layout', '{"imageLayoutVersion":"1.0.0"}'],
  ]);
