import { after, before, describe, test } from 'node:test';
import { assert, calls, clientConfig, eventually, launch, noPageErrors, openPage, shot } from './harness.mjs';
import { source, sourceText, target, translateButton, translation } from './mainview.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

describe('main view: text', { concurrency: 3 }, () => {
  test('a text is sent as typed and polled until done', async () => {
    const page = await openPage(browser, {
      answers: {
        Translate: { value: 'job-1' },
        GetTranslation: [
          { value: { state: 'pending' } },
          { value: { state: 'pending' } },
          { value: { state: 'done', result: { text: 'Hallo Welt', detectedLanguage: 'en', targetLanguage: 'de' } } },
        ],
      },
    });
    await sourceText(page).fill('  Hello world ');
    await translateButton(page).click();
    await eventually(async () => assert.equal(await translation(page).inputValue(), 'Hallo Welt'));
    assert.deepEqual((await calls(page, 'Translate')).map((c) => c.args), [
      [{ text: '  Hello world ', source: 'auto', target: 'ru' }],
    ]);
    assert.deepEqual((await calls(page, 'GetTranslation')).map((c) => c.args), [['job-1'], ['job-1'], ['job-1']]);
    assert.equal(await target(page).inputValue(), 'de');
    assert.equal(await translateButton(page).textContent(), 'Translate');
    await shot(page, 'main-text');
    noPageErrors(page);
    await page.close();
  });

  test('a text of spaces cannot be translated; Ctrl+Enter translates otherwise', async () => {
    const page = await openPage(browser, {
      answers: { Translate: { value: 'j' }, GetTranslation: { value: { state: 'done', result: { text: 'ok' } } } },
    });
    await sourceText(page).fill('   ');
    assert.equal(await translateButton(page).isDisabled(), true);
    await sourceText(page).press('Control+Enter');
    await sourceText(page).fill('text');
    await page.locator('body').press('Control+Enter');
    await eventually(async () => assert.equal(await translation(page).inputValue(), 'ok'));
    assert.equal((await calls(page, 'Translate')).length, 1);
    await page.close();
  });

  test('the text limit counts characters, not UTF-16 units', async () => {
    const page = await openPage(browser, {
      answers: {
        GetConfig: { value: { ...clientConfig, maxInputCharacters: 5 } },
        Translate: { value: 'j' },
        GetTranslation: { value: { state: 'done', result: { text: 'ok' } } },
      },
    });
    await sourceText(page).fill('a😀b😀c😀d');
    assert.equal(await sourceText(page).inputValue(), 'a😀b😀c');
    // At the limit, typing anywhere adds nothing and loses nothing.
    await sourceText(page).press('End');
    await sourceText(page).press('x');
    await sourceText(page).press('Home');
    await sourceText(page).press('z');
    assert.equal(await sourceText(page).inputValue(), 'a😀b😀c');
    await sourceText(page).fill('😀😀');
    await sourceText(page).press('End');
    await page.keyboard.insertText('12345');
    assert.equal(await sourceText(page).inputValue(), '😀😀123');
    await translateButton(page).click();
    await eventually(async () => assert.equal(await translation(page).inputValue(), 'ok'));
    assert.deepEqual((await calls(page, 'Translate')).map((c) => c.args[0].text), ['😀😀123']);
    await page.close();
  });

  const failures = [
    { name: 'a refused start', answers: { Translate: { reject: 'previous translation is still in progress' } }, text: 'previous translation is still in progress' },
    { name: 'a failed job', answers: { GetTranslation: { value: { state: 'error', error: 'model crashed' } } }, text: 'model crashed' },
    { name: 'a failed job without text', answers: { GetTranslation: { value: { state: 'error' } } }, text: 'Failed to translate' },
    { name: 'a lost job', answers: { GetTranslation: { reject: 'translation job "j" not found' } }, text: 'translation job "j" not found' },
  ];
  for (const f of failures) {
    test(`${f.name} shows its error and keeps the input`, async () => {
      const page = await openPage(browser, { answers: { Translate: { value: 'j' }, ...f.answers } });
      await sourceText(page).fill('keep me');
      await translateButton(page).click();
      await page.getByRole('alert').filter({ hasText: f.text }).waitFor();
      assert.equal(await sourceText(page).inputValue(), 'keep me');
      assert.equal(await translateButton(page).isEnabled(), true);
      await page.close();
    });
  }

  test('source changes move the target off the source', async () => {
    const page = await openPage(browser);
    // [chosen source, target before, target after]
    const steps = [
      ['ru', 'ru', 'en'],
      ['en', 'en', 'ru'],
      ['de', 'ru', 'ru'],
      ['auto', 'ru', 'ru'],
    ];
    for (const [code, before, afterwards] of steps) {
      await target(page).selectOption(before);
      await source(page).selectOption(code);
      assert.equal(await target(page).inputValue(), afterwards, `source ${code} with target ${before}`);
    }
    await target(page).selectOption('de');
    await source(page).selectOption('de');
    assert.equal(await target(page).inputValue(), 'en');
    await page.close();
  });

  test('swap exchanges languages and texts', async () => {
    const page = await openPage(browser, {
      answers: { Translate: { value: 'j' }, GetTranslation: { value: { state: 'done', result: { text: 'Hallo' } } } },
    });
    await target(page).selectOption('de');
    await sourceText(page).fill('Hello');
    await translateButton(page).click();
    await eventually(async () => assert.equal(await translation(page).inputValue(), 'Hallo'));
    await page.getByRole('button', { name: 'Swap languages and texts' }).click();
    assert.equal(await source(page).inputValue(), 'de');
    assert.equal(await target(page).inputValue(), 'en');
    assert.equal(await sourceText(page).inputValue(), 'Hallo');
    assert.equal(await translation(page).inputValue(), 'Hello');
    await page.getByRole('button', { name: 'Swap languages and texts' }).click();
    assert.equal(await source(page).inputValue(), 'en');
    assert.equal(await target(page).inputValue(), 'de');
    await page.close();
  });

  test('copy and Batch Images report their failures', async () => {
    const page = await openPage(browser, {
      answers: {
        Translate: { value: 'j' },
        GetTranslation: { value: { state: 'done', result: { text: 'x' } } },
        CopyText: { reject: 'clipboard is busy' },
        OpenImageBatchWindow: { reject: 'Batch Images is unavailable' },
      },
    });
    await page.getByRole('button', { name: 'Open batch image translation' }).click();
    await page.getByRole('alert').filter({ hasText: 'Batch Images is unavailable' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Copy' }).isDisabled(), true);
    await sourceText(page).fill('y');
    await translateButton(page).click();
    await eventually(async () => assert.equal(await translation(page).inputValue(), 'x'));
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('alert').filter({ hasText: 'clipboard is busy' }).waitFor();
    assert.deepEqual((await calls(page, 'CopyText')).map((c) => c.args), [['x']]);
    await page.close();
  });
});
