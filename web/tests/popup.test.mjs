import { after, before, describe, test } from 'node:test';
import { assert, calls, emit, eventually, launch, noPageErrors, openPage, shot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const size = { width: 520, height: 360 };
const from = (page) => page.getByLabel('From', { exact: true });
const to = (page) => page.getByLabel('To', { exact: true });
const result = (page) => page.getByTestId('popup-result');
const button = (page, name) => page.locator('.popup-actions').getByRole('button', { name, exact: true });

describe('popup view', { concurrency: 3 }, () => {
  test('shows the native state and every pushed state', async () => {
    const page = await openPage(browser, {
      mode: 'popup',
      size,
      answers: { GetPopupState: { value: { source: 'en', target: 'ru', detectedLanguage: 'en', translatedText: 'Привет,\nмир', loading: false } } },
    });
    await eventually(async () => assert.equal(await result(page).innerText(), 'Привет,\nмир'));
    assert.equal(await from(page).inputValue(), 'en');
    assert.equal(await from(page).isDisabled(), true);
    assert.equal(await button(page, 'Copy').isEnabled(), true);
    await shot(page, 'popup');
    await button(page, 'Copy').click();
    await button(page, 'Replace').click();
    assert.deepEqual((await calls(page, 'CopyText')).map((c) => c.args), [['Привет,\nмир']]);
    assert.equal((await calls(page, 'ReplaceQuickTranslation')).length, 1);
    assert.deepEqual(await calls(page, 'GetInitialView'), []);

    // [pushed state, what the result area shows, whether Copy and Replace are usable]
    const pushed = [
      [{ source: 'de', target: 'en', translatedText: 'stale', loading: true }, 'Translating…', false],
      [{ source: '', target: '', loading: false, error: 'translation failed' }, '', false],
      [{ source: 'en', target: 'de', loading: false }, 'The translation will appear here', false],
      [{ source: 'en', target: 'de', translatedText: 'Hallo', loading: false }, 'Hallo', true],
    ];
    for (const [state, shown, usable] of pushed) {
      await emit(page, 'translator-popup', state);
      await eventually(async () => assert.equal(await result(page).innerText(), shown));
      assert.equal(await button(page, 'Copy').isEnabled(), usable);
      assert.equal(await button(page, 'Replace').isEnabled(), usable);
      assert.equal(await button(page, 'Close').isEnabled(), true);
      assert.equal(await from(page).inputValue(), state.source || 'auto');
      assert.equal(await to(page).inputValue(), state.target || 'ru');
      assert.equal(await page.getByRole('alert').count(), state.error ? 1 : 0);
      if (state.loading) await shot(page, 'popup-loading');
    }
    noPageErrors(page);
    await page.close();
  });

  test('every target choice ends in the native state, also when none is pushed', async () => {
    const page = await openPage(browser, {
      mode: 'popup',
      size,
      answers: {
        GetPopupState: [
          { value: { source: 'en', target: 'ru', translatedText: 'Привет', loading: false } },
          { value: { source: 'en', target: 'de', loading: true } },
          { value: { source: 'en', target: 'de', translatedText: 'Hallo', loading: false } },
        ],
        SetQuickTranslationTarget: [
          { hold: true },
          { reject: 'selection replacement is already in progress' },
          { value: null },
        ],
      },
    });
    await page.getByText('Привет').waitFor();
    await to(page).selectOption('de');
    await page.getByText('Translating…').waitFor();
    assert.equal(await button(page, 'Copy').isDisabled(), true);
    assert.deepEqual((await calls(page, 'SetQuickTranslationTarget')).map((c) => c.args), [['de']]);
    // The call returns before any state was pushed: the view asks for the state.
    await page.evaluate(() => window.__mock.release('SetQuickTranslationTarget', { value: null }));
    await eventually(async () => assert.equal((await calls(page, 'GetPopupState')).length, 2));
    assert.equal(await result(page).innerText(), 'Translating…');
    await emit(page, 'translator-popup', { source: 'en', target: 'de', translatedText: 'Hallo', loading: false });
    await page.getByText('Hallo').waitFor();

    // A refusal shows its error.
    await to(page).selectOption('fr');
    await page.getByRole('alert').filter({ hasText: 'selection replacement is already in progress' }).waitFor();
    assert.equal(await result(page).innerText(), '');
    assert.equal(await to(page).inputValue(), 'fr');

    // Choosing the session's target again changes nothing on the native side: the view shows its
    // state instead of staying loading.
    await to(page).selectOption('de');
    await page.getByText('Hallo').waitFor();
    assert.equal(await button(page, 'Copy').isEnabled(), true);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.equal((await calls(page, 'GetPopupState')).length, 3);
    noPageErrors(page);
    await page.close();
  });

  test('Close and Escape hide the popup', async () => {
    const page = await openPage(browser, { mode: 'popup', size });
    await button(page, 'Close').click();
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal((await calls(page, 'HidePopup')).length, 2));
    await page.close();
  });
});
