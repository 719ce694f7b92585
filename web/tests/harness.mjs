// Shared set-up of the page tests: the assembled page from the C++ tool, a headless Debian
// chromium, and a mock of the page bridge installed before the page's own scripts run.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const pageTool = process.env.QV_PAGE_TOOL;
export const outputDir = process.env.QV_WEB_OUTPUT || join(tmpdir(), 'quorvanta-web-output');
mkdirSync(outputDir, { recursive: true });

const pageCache = new Map();
export function builtPage(kind = 'main') {
  if (!pageTool) throw new Error('QV_PAGE_TOOL must name the webassets_page tool');
  if (!pageCache.has(kind)) {
    const args = kind === 'startup' ? ['--startup'] : [];
    pageCache.set(kind, execFileSync(pageTool, args, { maxBuffer: 64 << 20 }).toString('utf8'));
  }
  return pageCache.get(kind);
}

export const bridgeFunctions = [
  'Translate', 'GetTranslation', 'TranslateImage', 'GetImageTranslation', 'GetConfig',
  'GetSupportedLanguages', 'GetWindowMode', 'WindowMinimize', 'WindowToggleMaximize', 'WindowClose',
  'WindowDrag', 'WindowResize', 'CopyText', 'HidePopup', 'SetQuickTranslationTarget',
  'ReplaceQuickTranslation', 'GetPopupState', 'GetInitialView', 'GetSettingsConfig', 'GetLocalModels',
  'GetLocalModelProfiles', 'SaveSettingsConfig', 'OpenImageBatchWindow', 'getApplicationInfo',
  'checkApplicationUpdate', 'installApplicationUpdate', 'SelectBatchImageFiles',
  'SelectBatchImageDirectory', 'StartImageBatch', 'GetImageBatchStatus', 'CancelImageBatch',
  'StartupReady',
];

// Functions that take one argument; every other function takes none. The native side rejects
// a call with another number of arguments.
const oneArgument = [
  'Translate', 'GetTranslation', 'TranslateImage', 'GetImageTranslation', 'WindowResize', 'CopyText',
  'SetQuickTranslationTarget', 'SaveSettingsConfig', 'StartImageBatch', 'GetImageBatchStatus',
  'CancelImageBatch',
];

export const languages = [
  ['auto', 'Auto-detect'], ['ru', 'Russian'], ['en', 'English'], ['de', 'German'], ['fr', 'French'],
  ['es', 'Spanish'], ['uk', 'Ukrainian'], ['pl', 'Polish'], ['it', 'Italian'], ['pt', 'Portuguese'],
  ['tr', 'Turkish'], ['zh', 'Chinese'], ['ja', 'Japanese'], ['ko', 'Korean'], ['ar', 'Arabic'],
].map(([code, name]) => ({ code, name }));

export const clientConfig = {
  defaultLanguagePair: { first: 'ru', second: 'en' },
  fallbackTargetLanguage: 'ru',
  maxInputCharacters: 131072,
  maxImageBytes: 10485760,
  maxImageBase64Characters: 13981016,
};

// Runs in the page before its scripts. An answer is {value}, {reject: text} or {hold: true}
// (settled later by release); a list of answers is used in turn, its last one repeating.
function installMock({ functions, oneArgument, absent, answers }) {
  const calls = [];
  const mismatches = [];
  const held = [];
  const table = { ...answers };
  const next = (name) => {
    const entry = table[name];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry ?? { value: null };
  };
  for (const name of functions) {
    if (absent.includes(name)) continue;
    window[name] = (...args) => {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      if (args.length !== (oneArgument.includes(name) ? 1 : 0)) {
        mismatches.push(name);
        return Promise.reject('function arguments mismatch');
      }
      const answer = next(name);
      if (answer.hold) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      if ('reject' in answer) return Promise.reject(answer.reject);
      return Promise.resolve(structuredClone(answer.value));
    };
  }
  window.__mock = {
    calls,
    mismatches,
    set(name, answer) {
      table[name] = answer;
    },
    release(name, outcome) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [h] = held.splice(i, 1);
      if ('reject' in outcome) h.reject(outcome.reject);
      else h.resolve(outcome.value);
    },
    emit(name, detail) {
      window.dispatchEvent(new CustomEvent(name, { detail }));
    },
  };
}

export async function launch() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'quorvanta-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    ],
    viewport: { width: 900, height: 620 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens a page of the given window mode with the mock bridge.
export async function openPage(browser, { mode = 'main', answers = {}, absent = [], kind = 'main', size } = {}) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  if (size) await page.setViewportSize(size);
  const defaults = {
    GetWindowMode: { value: mode },
    GetInitialView: { value: 'main' },
    GetConfig: { value: clientConfig },
    GetSupportedLanguages: { value: languages },
    getApplicationInfo: { value: { version: '1.4.0', updaterEnabled: false } },
  };
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.addInitScript(installMock, {
    functions: bridgeFunctions,
    oneArgument,
    absent,
    answers: { ...defaults, ...answers },
  });
  const html = builtPage(kind);
  await page.route('http://quorvanta.test/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  await page.goto('http://quorvanta.test/');
  page.pageErrors = errors;
  // Every page must call the bridge with the arguments the native side expects.
  const close = page.close.bind(page);
  page.close = async () => {
    const wrong = await page.evaluate(() => window.__mock.mismatches);
    await close();
    assert.deepEqual(wrong, [], 'bridge calls with a wrong number of arguments');
  };
  return page;
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__mock.calls);
  return name ? all.filter((c) => c.name === name) : all;
}

export async function setAnswer(page, name, answer) {
  await page.evaluate(([n, a]) => window.__mock.set(n, a), [name, answer]);
}

export async function emit(page, name, detail) {
  await page.evaluate(([n, d]) => window.__mock.emit(n, d), [name, detail]);
}

// Retries an assertion until it holds (the page works asynchronously).
export async function eventually(check, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export async function shot(page, name) {
  await page.screenshot({ path: join(outputDir, `${name}.png`) });
}

export function noPageErrors(page) {
  assert.deepEqual(page.pageErrors.map(String), []);
}

export { assert };
