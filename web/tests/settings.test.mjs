import { after, before, describe, test } from 'node:test';
import { assert, calls, eventually, launch, noPageErrors, openPage, setAnswer, shot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const codes = ['ru', 'en', 'de', 'fr', 'es', 'uk', 'pl', 'it', 'pt', 'tr', 'zh', 'ja', 'ko', 'ar'];

// "config.json" as the program writes it with its defaults, plus values that no control shows.
function configFile() {
  return {
    provider: { active: 'auto', list: ['auto', 'ollama', 'local'] },
    localModel: { modelFile: '', profile: 'generic', contextSize: 2048, startupTimeoutSeconds: 180, fitTargetMiB: 1024 },
    ollama: {
      baseUrl: 'http://127.0.0.1:11434',
      model: 'translategemma:latest',
      timeoutSeconds: 120,
      keepAlive: '10m',
      numCtx: 2048,
      numPredict: 1024,
      temperature: 0,
    },
    hotkeys: { showTranslation: 'Ctrl+Win+X', replaceSelection: 'Ctrl+Win+R' },
    defaultLanguagePair: { first: { active: 'ru', list: [...codes] }, second: { active: 'en', list: [...codes] } },
    fallbackTargetLanguage: { active: 'ru', list: [...codes] },
    ui: { mainWindowWidth: 900, mainWindowHeight: 620, popupWidth: 520, popupHeight: 360, alwaysOnTopPopup: true, hideIntoTrayOnStartup: false },
    limits: { maxInputCharacters: 131072, clipboardWaitMilliseconds: 800 },
    updater: { enabled: true },
    logs: { log_level: { active: 'warning', list: ['debug', 'info', 'warning', 'error'] }, store_days: 2 },
    imageBatch: { minimumFontSize: 7, maximumFontSize: 48, lineSpacing: 1.15, jpegQuality: 92 },
    extra: { tags: ['a', 'b'], nothing: null, nested: { deep: { mixed: { active: 'x', list: ['x', 1] } } } },
  };
}

const answers = (over = {}) => ({
  GetInitialView: { value: 'settings' },
  GetSettingsConfig: { value: configFile() },
  GetLocalModelProfiles: { value: ['generic', 'translategemma-raw'] },
  GetLocalModels: { value: ['models/one.gguf'] },
  ...over,
});

const saveButton = (page) => page.locator('.settings-footer button.primary');
const restoreButton = (page) => page.getByRole('button', { name: 'Restore', exact: true });
const field = (page, section, name) =>
  page.locator('.settings-section').filter({ has: page.getByRole('heading', { name: section, exact: true }) }).getByLabel(name, { exact: true });

async function saved(page) {
  await eventually(async () => assert.equal((await calls(page, 'SaveSettingsConfig')).length, 1));
  return (await calls(page, 'SaveSettingsConfig'))[0].args[0];
}

describe('settings view', { concurrency: 3 }, () => {
  test('every key travels back unchanged except the edited ones', async () => {
    const page = await openPage(browser, { answers: answers() });
    await page.getByText('Settings loaded').waitFor();
    await shot(page, 'settings');
    await field(page, 'ollama', 'model').fill('llama3:8b');
    await field(page, 'ollama', 'temperature').fill('0.3');
    await field(page, 'localModel', 'contextSize').fill('');
    await field(page, 'provider', 'provider').selectOption('local');
    await field(page, 'ui', 'alwaysOnTopPopup').uncheck();
    await field(page, 'logs', 'log level').selectOption('debug');
    await field(page, 'defaultLanguagePair', 'second').selectOption('de');
    await field(page, 'localModel', 'modelFile').selectOption('models/one.gguf');
    await saveButton(page).click();
    const expected = configFile();
    expected.ollama.model = 'llama3:8b';
    expected.ollama.temperature = 0.3;
    expected.localModel.contextSize = 0;
    expected.provider.active = 'local';
    expected.ui.alwaysOnTopPopup = false;
    expected.logs.log_level.active = 'debug';
    expected.defaultLanguagePair.second.active = 'de';
    expected.localModel.modelFile = 'models/one.gguf';
    const sent = await saved(page);
    assert.equal(JSON.stringify(sent), JSON.stringify(expected), 'same keys, same order, same values');
    await page.getByText('Settings saved. Restarting application...').waitFor();
    assert.equal(await saveButton(page).isDisabled(), true);
    assert.equal(await restoreButton(page).isDisabled(), true);
    noPageErrors(page);
    await page.close();
  });

  test('a refused save keeps the edits on screen', async () => {
    const page = await openPage(browser, {
      answers: answers({ SaveSettingsConfig: { reject: 'window dimensions are too small' } }),
    });
    await page.getByText('Settings loaded').waitFor();
    await field(page, 'ui', 'mainWindowHeight').fill('560');
    await saveButton(page).click();
    await page.getByText('Saving error: window dimensions are too small').waitFor();
    assert.equal(await field(page, 'ui', 'mainWindowHeight').inputValue(), '560');
    assert.equal(await saveButton(page).textContent(), 'Save');
    assert.equal(await saveButton(page).isEnabled(), true);
    assert.equal((await saved(page)).ui.mainWindowHeight, 560);
    await page.close();
  });

  const modelCases = [
    { name: 'one model', models: { value: ['models/one.gguf'] }, file: '', options: ['Automatic: models/one.gguf', 'models/one.gguf'] },
    { name: 'two models', models: { value: ['a.gguf', 'b.gguf'] }, file: '', options: ['Automatic (requires exactly one GGUF)', 'a.gguf', 'b.gguf'] },
    { name: 'a configured file that is gone', models: { value: [] }, file: 'models/old.gguf', options: ['Automatic (requires exactly one GGUF)', 'models/old.gguf (configured path)'], selected: 'models/old.gguf' },
    { name: 'a failed model list', models: { reject: 'read models: permission denied' }, file: 'm.gguf', options: ['Automatic (requires exactly one GGUF)', 'm.gguf (configured path)'], selected: 'm.gguf', error: 'Model list unavailable: read models: permission denied' },
  ];
  for (const c of modelCases) {
    test(`model choice with ${c.name}`, async () => {
      const config = configFile();
      config.localModel.modelFile = c.file;
      const page = await openPage(browser, {
        answers: answers({ GetSettingsConfig: { value: config }, GetLocalModels: c.models }),
      });
      await page.getByText('Settings loaded').waitFor();
      const select = field(page, 'localModel', 'modelFile');
      await eventually(async () => assert.deepEqual(await select.locator('option').allTextContents(), c.options));
      assert.equal(await select.inputValue(), c.selected ?? '');
      if (c.error) await page.getByRole('alert').filter({ hasText: c.error }).waitFor();
      await page.close();
    });
  }

  test('the profile drop-down offers the profiles only', async () => {
    const page = await openPage(browser, {
      answers: answers({ GetLocalModelProfiles: { value: ['generic', 'translategemma-raw', 'translategemma'] } }),
    });
    await page.getByText('Settings loaded').waitFor();
    const select = field(page, 'localModel', 'profile');
    assert.deepEqual(await select.locator('option').allTextContents(), ['generic', 'translategemma-raw', 'translategemma']);
    await select.selectOption('translategemma');
    await saveButton(page).click();
    assert.equal((await saved(page)).localModel.profile, 'translategemma');
    await page.close();
  });

  test('a failed load shows the error and Restore tries again', async () => {
    const page = await openPage(browser, {
      answers: answers({ GetSettingsConfig: [{ reject: 'invalid config.json: unexpected end of JSON input' }, { value: configFile() }] }),
    });
    await page.getByText('Loading error: invalid config.json: unexpected end of JSON input').waitFor();
    await page.getByText('config.json is unavailable').waitFor();
    assert.equal(await saveButton(page).isDisabled(), true);
    await shot(page, 'settings-load-error');
    await restoreButton(page).click();
    await page.getByText('Settings loaded').waitFor();
    await field(page, 'ollama', 'model').waitFor();
    await page.close();
  });

  test('Restore drops unsaved edits and Back leaves the view', async () => {
    const page = await openPage(browser, { answers: answers() });
    await page.getByText('Settings loaded').waitFor();
    await field(page, 'hotkeys', 'showTranslation').fill('Ctrl+Alt+T');
    await restoreButton(page).click();
    await eventually(async () => assert.equal(await field(page, 'hotkeys', 'showTranslation').inputValue(), 'Ctrl+Win+X'));
    await setAnswer(page, 'GetSettingsConfig', { value: configFile() });
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Translate' }).waitFor();
    await page.close();
  });
});
