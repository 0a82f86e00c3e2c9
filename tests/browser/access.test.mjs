// Both pages for every reader: an axe-core audit in the default look, with more contrast, in
// the dark and in forced colours (Windows High Contrast); the contrast of dots, borders, disabled
// buttons and focus rings, which axe does not measure; the forms that stay visible in forced
// colours; what assistive technology is told; a narrow window; and screenshots of each look.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  launchBrowser,
  pageExtent,
  screenshot,
  startSessions,
  stopSessions,
  waitFor,
} from './harness.mjs';

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core');

const DAEMON_DOWN = 'Cannot connect to the Docker daemon. Is the docker daemon running?';
// One long word: it must wrap rather than widen the page.
const LONG_WORD = 'x'.repeat(150);

const MODES = [
  { name: 'default', media: { colorScheme: 'light', contrast: 'no-preference', forcedColors: 'none' } },
  { name: 'more', media: { colorScheme: 'light', contrast: 'more', forcedColors: 'none' } },
  { name: 'dark', media: { colorScheme: 'dark', contrast: 'no-preference', forcedColors: 'none' } },
  // The browser paints its own system colours over the page's: their contrast is the system's.
  { name: 'forced', media: { colorScheme: 'light', contrast: 'no-preference', forcedColors: 'active' } },
];
const FORCED = MODES[3];

// The described palette's own contrast findings in the default look, by page (the sidebar's
// footer twice: its version is an element of its own). Anything else axe finds there is new.
const DEFAULT_FINDINGS = {
  status: ['color-contrast #u', 'color-contrast #ver', 'color-contrast .bar', 'color-contrast .foot'],
  setup: ['color-contrast #ver', 'color-contrast .bar', 'color-contrast .foot'],
};

// axe's findings as "rule selector", sorted. In forced colours axe measures the contrast of the
// page's own text colours, which the browser does not paint there: contrastFailures measures
// what it paints instead.
async function audit(page, { forced = false } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: AXE_SCRIPT });
  }
  const options = forced ? { rules: { 'color-contrast': { enabled: false } } } : {};
  const violations = await page.evaluate(
    async (o) => (await window.axe.run(document, o)).violations,
    options,
  );
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}`)).sort();
}

// WCAG's contrast ratio of two opaque colours [r, g, b].
function ratio(x, y) {
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

// Gives the page window.__colours: the opaque colours an element's text, background, border and
// outline are seen in, and what lies behind it.
async function addColourProbe(page) {
  await page.evaluate(() => {
    const rgba = (c) => {
      const m = c.match(/[\d.]+/g).map(Number);
      return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1];
    };
    const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
    // The opaque colour painted behind `el`'s content, its own background included.
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
      return layers.reduceRight((below, top) => over(top, below), [255, 255, 255, 1]);
    };
    const opacity = (el) => {
      let o = 1;
      for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
      return o;
    };
    const behind = (el) => backdrop(el.parentElement ?? el);
    // A colour of `el` as seen: over its backdrop, faded by its opacity into what is behind it.
    const seen = (c, el) => over([...over(rgba(c), backdrop(el)).slice(0, 3), opacity(el)], behind(el));
    window.__colours = (el) => {
      const s = getComputedStyle(el);
      const bordered = (side) =>
        parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Style`] !== 'none';
      return {
        name: el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className}`,
        text: seen(s.color, el),
        background: seen(s.backgroundColor, el),
        inside: over(backdrop(el), behind(el)),
        behind: behind(el),
        borders: ['Top', 'Left'].filter(bordered).map((side) => seen(s[`border${side}Color`], el)),
        outline: s.outlineStyle === 'none' ? null : rgba(s.outlineColor),
        outlineWidth: parseFloat(s.outlineWidth),
      };
    };
  });
}

// Contrast that axe leaves out: every text (disabled buttons too) at 4.5:1, every dot and
// border at 3:1 against what is around it. Returns the failures. In forced colours every
// background is painted alike, and a dot shows by its border.
async function contrastFailures(page, { forced = false } = {}) {
  await addColourProbe(page);
  const items = await page.evaluate(() =>
    [...document.querySelectorAll('body *')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('script,style'))
      .map((el) => ({
        ...window.__colours(el),
        hasText: [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()),
        dot: el.matches('.dot'),
      })),
  );
  const failures = [];
  const check = (what, item, x, y, least) => {
    const r = ratio(x, y);
    if (r < least) failures.push(`${what} ${item.name} ${r.toFixed(2)}`);
  };
  for (const it of items) {
    if (it.hasText) check('text', it, it.text, it.inside, 4.5);
    if (it.dot && !forced) check('dot', it, it.background, it.behind, 3);
    for (const b of it.borders) check('border', it, b, it.behind, 3);
  }
  return failures;
}

// Each enabled button focused from the keyboard in turn: [id, failure or ''] for its ring.
async function focusRings(page) {
  await addColourProbe(page);
  const ids = await page.$$eval('button:not([disabled]):not([hidden])', (bs) => bs.map((b) => b.id));
  // A click on the heading starts the keyboard's way through the page there.
  await page.click('.main h2');
  const rings = [];
  for (let i = 0; i < ids.length; ++i) {
    await page.keyboard.press('Tab');
    const c = await page.evaluate(() => ({ id: document.activeElement.id, ...window.__colours(document.activeElement) }));
    const r = c.outline ? ratio(c.outline.slice(0, 3), c.behind) : 0;
    rings.push([c.id, !c.outline || c.outlineWidth < 2 || r < 3 ? `ring ${c.outlineWidth} px, ${r.toFixed(2)}:1` : '']);
  }
  await page.evaluate(() => document.activeElement?.blur());
  return { ids, rings };
}

// What stays visible in forced colours, where every background is painted alike: each dot's
// border in the text colour and its form (filled, half, hollow), the error message's mark and
// the log panel's frame.
function forcedForms(page) {
  return page.evaluate(() => {
    const text = getComputedStyle(document.body).color;
    const canvas = getComputedStyle(document.body).backgroundColor;
    const framed = (s) =>
      s.borderTopStyle === 'solid' && parseFloat(s.borderTopWidth) >= 1 && s.borderTopColor === text;
    const m = document.getElementById('m');
    const log = document.getElementById('log');
    return {
      dots: [...document.querySelectorAll('.dot')].map((d) => {
        const s = getComputedStyle(d);
        const form =
          s.backgroundImage.startsWith('linear-gradient') ? 'half'
          : s.backgroundColor === text ? 'filled'
          : s.backgroundColor === canvas ? 'hollow'
          : s.backgroundColor;
        return `${d.className} ${form}${framed(s) ? ' framed' : ''}`;
      }),
      mark: m.classList.contains('err') ? getComputedStyle(m, '::before').content : null,
      log: framed(getComputedStyle(log)),
    };
  });
}
const FORM_OF = { ok: 'filled', warn: 'half', off: 'hollow' };
// The forms the dots' classes give, each framed; the mark when the message is an error.
function wantForms(page) {
  return page.evaluate(() => ({
    classes: [...document.querySelectorAll('.dot')].map((d) => d.className),
    err: document.getElementById('m').classList.contains('err'),
  })).then(({ classes, err }) => ({
    dots: classes.map((c) => `${c} ${FORM_OF[c.split(' ')[1]] ?? 'hollow'} framed`),
    mark: err ? '"\u2717\u00a0" / ""' : null,
    log: true,
  }));
}

async function readAria(page) {
  return page.evaluate(() => ({
    message: document.getElementById('m').getAttribute('role'),
    dots: [...document.querySelectorAll('.dot')].map((d) => d.getAttribute('aria-hidden')),
    current: [...document.querySelectorAll('[aria-current="page"]')].map((e) => e.textContent),
  }));
}

const PAGES = [
  {
    name: 'status',
    options: {
      envFile: true,
      docker: {
        container: { state: 'running' },
        // A stop held while it is audited, that then fails with a long word in its text.
        behave: {
          'compose-down': { when_exists: 'go', rc: 1, stderr: `${DAEMON_DOWN} ${LONG_WORD}` },
        },
      },
    },
    ready: (page) => page.evaluate(() => document.getElementById('vc').textContent === 'running'),
    // The states audited after the first: the stop under way, then its failure.
    more: [
      {
        name: 'pending',
        reach: async (page) => {
          await page.click('#stop');
          await waitFor(() => page.evaluate(() => document.querySelector('.elapsed').textContent !== ''), {
            what: 'the elapsed time',
          });
        },
      },
      {
        name: 'failed',
        reach: async (page, docker) => {
          await docker.release('go');
          await waitFor(() => page.evaluate(() => document.getElementById('m').className === 'msg err'), {
            what: 'the failure',
          });
        },
      },
    ],
  },
  {
    name: 'setup',
    options: {
      files: { 'images/k.tar': 'k' },
      docker: {
        behave: { load: { when_exists: 'go', rc: 1, stderr: `open /x: no such file ${LONG_WORD}` } },
      },
    },
    ready: (page) => page.evaluate(() => !document.getElementById('go').disabled),
    more: [
      {
        name: 'installing',
        reach: async (page) => {
          await page.click('#go');
          await waitFor(
            () =>
              page.evaluate(
                () => (document.querySelector('#steps [aria-current] .time')?.textContent ?? '') !== '',
              ),
            { what: 'a ticking step' },
          );
        },
      },
      {
        name: 'failed',
        reach: async (page, docker) => {
          await docker.release('go');
          await waitFor(() => page.evaluate(() => document.querySelector('#steps .failed') !== null), {
            what: 'the failed step',
          });
        },
      },
    ],
  },
];

describe('pages for every reader', { timeout: 120_000 }, () => {
  let browser;
  let sessions = new Map();
  before(async () => {
    browser = await launchBrowser();
    sessions = await startSessions(PAGES, (p) => ({ ...p.options, browser }));
    await Promise.all(
      PAGES.map((p) => waitFor(() => p.ready(sessions.get(p.name).page), { what: `the ${p.name} page` })),
    );
  });
  after(async () => {
    await stopSessions(sessions);
    await browser?.close();
  });

  it('tell assistive technology what the dots and the message line mean', async () => {
    for (const p of PAGES) {
      const aria = await readAria(sessions.get(p.name).page);
      assert.deepEqual(aria, { message: 'status', dots: ['true', 'true'], current: ['Status'] }, p.name);
    }
  });

  it('keep the described look by default, and show screenshots of each look', async () => {
    for (const p of PAGES) {
      const { page } = sessions.get(p.name);
      await page.emulateMedia(MODES[0].media);
      await screenshot(page, `${p.name}-default`);
      await page.emulateMedia(MODES[2].media);
      await screenshot(page, `${p.name}-dark`);
      await page.emulateMedia(MODES[1].media);
      await screenshot(page, `${p.name}-more`);
      await page.emulateMedia(FORCED.media);
      await screenshot(page, `${p.name}-forced`);
      await page.emulateMedia(MODES[0].media);
    }
  });

  it('fit a 400 px window with the sidebar as a top bar; from 520 px it stands at the side', async () => {
    const layout = (page) =>
      page.evaluate(() => {
        const side = document.querySelector('.sidebar').getBoundingClientRect();
        const main = document.querySelector('.main').getBoundingClientRect();
        return {
          side: [side.x, side.y, side.width],
          mainBelow: main.y >= side.bottom,
        };
      });
    for (const p of PAGES) {
      const { page } = sessions.get(p.name);
      for (const width of [519, 400]) {
        await page.setViewportSize({ width, height: 620 });
        assert.equal((await pageExtent(page)).width, width, `${p.name} at ${width} px`);
        assert.deepEqual(await layout(page), { side: [0, 0, width], mainBelow: true }, p.name);
      }
      await screenshot(page, `${p.name}-400`);
      await page.setViewportSize({ width: 520, height: 620 });
      assert.deepEqual(await layout(page), { side: [0, 0, 190], mainBelow: false }, p.name);
      await page.setViewportSize({ width: 700, height: 620 });
    }
  });

  // Each page in its first state and then in `more` (a long action or installation under way,
  // then its failure with a long word), in every mode.
  it('pass the audit: only the described palette\'s findings by default, none otherwise', async () => {
    await Promise.all(
      PAGES.map(async (p) => {
        const { page, errors, docker } = sessions.get(p.name);
        for (const state of [{ name: 'ready' }, ...p.more]) {
          await state.reach?.(page, docker);
          for (const mode of MODES) {
            const what = `${p.name} ${state.name}, ${mode.name}`;
            await page.emulateMedia(mode.media);
            const want = mode.name === 'default' ? DEFAULT_FINDINGS[p.name] : [];
            const forced = mode === FORCED;
            assert.deepEqual(await audit(page, { forced }), want, what);
            if (forced) {
              assert.deepEqual(await forcedForms(page), await wantForms(page), `${what}: forms`);
              assert.deepEqual(await contrastFailures(page, { forced }), [], what);
            } else if (mode.name !== 'default') {
              assert.deepEqual(await contrastFailures(page), [], what);
            }
            if (state.reach) await screenshot(page, `${p.name}-${state.name}-${mode.name}`);

            const { ids, rings } = await focusRings(page);
            assert.deepEqual(rings, ids.map((id) => [id, '']), `${what}: focus rings`);
          }
          await page.emulateMedia(MODES[0].media);
          await page.setViewportSize({ width: 400, height: 620 });
          assert.equal((await pageExtent(page)).width, 400, `${p.name} ${state.name} at 400 px`);
          await page.setViewportSize({ width: 700, height: 620 });
        }
        assert.deepEqual(errors, [], p.name);
      }),
    );
  });
});
