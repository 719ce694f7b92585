import { after, before, describe, test } from 'node:test';
import { assert, calls, emit, eventually, launch, noPageErrors, openPage, setAnswer, shot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

describe('page root', { concurrency: 3 }, () => {
  test('the popup never asks for the initial view and ignores view events', async () => {
    const page = await openPage(browser, { mode: 'popup', size: { width: 520, height: 360 } });
    await page.getByText('The translation will appear here').waitFor();
    await emit(page, 'quorvanta-view', 'settings');
    await page.getByRole('button', { name: 'Replace' }).waitFor();
    assert.equal(await page.getByText('Settings', { exact: true }).count(), 0);
    assert.deepEqual(await calls(page, 'GetInitialView'), []);
    assert.equal(await page.locator('.titlebar .title').textContent(), 'Quick Translation');
    // The version and update state belong to the main window only.
    assert.deepEqual(await calls(page, 'getApplicationInfo'), []);
    assert.equal(await page.locator('.titlebar button.version').count(), 0);
    noPageErrors(page);
    await page.close();
  });

  test('the main page opens the requested view and follows view events', async () => {
    const page = await openPage(browser, { answers: { GetInitialView: { value: 'settings' } } });
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await emit(page, 'quorvanta-view', 'main');
    await page.getByRole('button', { name: 'Translate' }).waitFor();
    await emit(page, 'quorvanta-view', 'bogus');
    await emit(page, 'quorvanta-view', 'settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await emit(page, 'quorvanta-view', 'popup');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    // The title bar's gear opens the settings without asking the native side.
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Translate' }).waitFor();
    const before = (await calls(page)).length;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    const names = (await calls(page)).slice(before).map((c) => c.name);
    assert.deepEqual(names.filter((n) => n.startsWith('Window')), []);
    noPageErrors(page);
    await page.close();
  });

  test('start-up failures replace the view with the error', async () => {
    const failedConfig = await openPage(browser, { answers: { GetConfig: { reject: 'config unavailable' } } });
    await failedConfig.getByRole('alert').filter({ hasText: 'config unavailable' }).waitFor();
    assert.equal(await failedConfig.locator('.titlebar .title').textContent(), 'Quorvanta');
    assert.equal(await failedConfig.getByRole('button', { name: 'Translate' }).count(), 0);
    await shot(failedConfig, 'root-config-error');
    await failedConfig.close();

    const failedView = await openPage(browser, { answers: { GetInitialView: { reject: 'no view' } } });
    await failedView.getByRole('alert').filter({ hasText: 'no view' }).waitFor();
    assert.equal(await failedView.getByRole('button', { name: 'Close', exact: true }).count(), 1);
    assert.deepEqual(await calls(failedView, 'GetConfig'), []);
    await failedView.close();

    const failedMode = await openPage(browser, { answers: { GetWindowMode: { reject: 'no mode' } } });
    await failedMode.getByRole('alert').filter({ hasText: 'no mode' }).waitFor();
    assert.equal(await failedMode.locator('.titlebar').count(), 0);
    await failedMode.close();
  });

  test('the frame drags, resizes and runs its buttons', async () => {
    const page = await openPage(browser, { mode: 'batch', size: { width: 720, height: 540 } });
    await page.getByText('Batch image translation', { exact: true }).waitFor();
    const edges = [
      ['left', 10], ['right', 11], ['top', 12], ['top-left', 13],
      ['top-right', 14], ['bottom', 15], ['bottom-left', 16], ['bottom-right', 17],
    ];
    for (const [edge] of edges) {
      const box = await page.locator(`.resize-handle.${edge}`).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
    }
    const codes = (await calls(page, 'WindowResize')).map((c) => c.args[0]);
    assert.deepEqual(codes, edges.map(([, code]) => code));

    await page.locator('.titlebar .title').dispatchEvent('mousedown', { button: 0 });
    await eventually(async () => assert.equal((await calls(page, 'WindowDrag')).length, 1));
    for (const name of ['Minimize', 'Maximize or restore', 'Close']) {
      await page.getByRole('button', { name, exact: true }).click();
    }
    const names = (await calls(page)).map((c) => c.name).filter((n) => n.startsWith('Window'));
    assert.deepEqual(names.slice(-3), ['WindowMinimize', 'WindowToggleMaximize', 'WindowClose']);
    assert.equal((await calls(page, 'WindowDrag')).length, 1, 'a button press never drags');
    assert.equal(await page.getByRole('button', { name: 'Settings' }).count(), 0);
    await page.close();
  });
});

describe('smallest windows', { concurrency: 3 }, () => {
  const windows = [
    ['main', { width: 476, height: 561 }],
    ['main', { width: 320, height: 240 }],
    ['popup', { width: 320, height: 240 }],
    ['batch', { width: 520, height: 380 }],
  ];
  for (const [mode, size] of windows) {
    test(`${mode} at ${size.width}x${size.height} keeps the document still and its title bar in place`, async () => {
      const page = await openPage(browser, { mode, size });
      await page.locator('.content > *').first().waitFor();
      await page.getByRole('button', { name: 'Close', exact: true }).first().waitFor();
      const metrics = await page.evaluate(() => ({
        scroll: document.documentElement.scrollHeight - document.documentElement.clientHeight,
        wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        close: document.querySelector('.title-button.close').getBoundingClientRect().right,
      }));
      assert.equal(metrics.scroll, 0);
      assert.equal(metrics.wide, 0);
      assert.ok(metrics.close <= size.width, 'the close button stays inside the window');
      await shot(page, `small-${mode}-${size.width}x${size.height}`);
      await page.close();
    });
  }
});

describe('update button', { concurrency: 3 }, () => {
  const version = (page) => page.locator('.titlebar button.version');

  test('a disabled updater shows the version and never checks', async () => {
    const page = await openPage(browser);
    await version(page).waitFor();
    assert.equal(await version(page).textContent(), 'v1.4.0');
    assert.equal(await version(page).getAttribute('aria-disabled'), 'true');
    await version(page).click({ force: true });
    assert.deepEqual(await calls(page, 'checkApplicationUpdate'), []);
    await page.close();
  });

  test('a found update is installed from the button', async () => {
    const page = await openPage(browser, {
      answers: {
        getApplicationInfo: { value: { version: '1.4.0', updaterEnabled: true } },
        checkApplicationUpdate: { value: { ok: true, updateAvailable: false, message: 'update check started' } },
        installApplicationUpdate: { hold: true },
      },
    });
    await page.getByRole('img', { name: 'Checking for updates' }).waitFor();
    assert.equal(await version(page).getAttribute('title'), 'Checking for updates');
    assert.equal((await calls(page, 'checkApplicationUpdate')).length, 1);
    await emit(page, 'application-update-check-result', { ok: true, updateAvailable: true });
    await page.getByRole('button', { name: 'Install update' }).waitFor();
    await shot(page, 'root-update-available');
    await page.getByRole('button', { name: 'Install update' }).click();
    await page.getByRole('img', { name: 'Starting update installation' }).waitFor();
    await page.evaluate(() => window.__mock.release('installApplicationUpdate', { value: { ok: true, message: '' } }));
    await eventually(async () => assert.equal(await version(page).getAttribute('title'), 'Starting update installation'));
    await page.close();
  });

  const cases = [
    {
      name: 'a refused automatic check turns into an error that a click retries',
      answer: { value: { ok: false, updateAvailable: false, message: 'update check is already running' } },
      event: null,
      text: 'Update error',
      title: 'update check is already running',
    },
    {
      name: 'a failed result without a message keeps the previous message',
      answer: { value: { ok: true, updateAvailable: false, message: 'update check started' } },
      event: { ok: false, updateAvailable: false },
      text: 'Update error',
      title: 'Checking for updates',
    },
    {
      name: 'a failed result with a message shows it',
      answer: { value: { ok: true, updateAvailable: false, message: 'update check started' } },
      event: { ok: false, updateAvailable: false, message: 'exit status 3' },
      text: 'Update error',
      title: 'Update check: exit status 3',
    },
    {
      name: 'an up-to-date result returns to the version',
      answer: { value: { ok: true, updateAvailable: false, message: 'update check started' } },
      event: { ok: true, updateAvailable: false },
      text: 'v1.4.0',
      title: 'Application is up to date',
    },
    {
      name: 'a rejected check is an error',
      answer: { reject: 'bridge gone' },
      event: null,
      text: 'Update error',
      title: 'Update check failed: bridge gone',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await openPage(browser, {
        answers: {
          getApplicationInfo: { value: { version: '1.4.0', updaterEnabled: true } },
          checkApplicationUpdate: c.answer,
        },
      });
      await eventually(async () => assert.equal((await calls(page, 'checkApplicationUpdate')).length, 1));
      if (c.event) await emit(page, 'application-update-check-result', c.event);
      await eventually(async () => {
        assert.equal(await version(page).textContent(), c.text);
        assert.equal(await version(page).getAttribute('title'), c.title);
      });
      if (c.text === 'Update error') {
        await setAnswer(page, 'checkApplicationUpdate', {
          value: { ok: true, updateAvailable: false, message: 'update check started' },
        });
        await page.getByRole('button', { name: 'Retry update check' }).click();
        await eventually(async () => assert.equal((await calls(page, 'checkApplicationUpdate')).length, 2));
        await page.getByRole('img', { name: 'Checking for updates' }).waitFor();
      }
      await page.close();
    });
  }

  test('a page without the updater functions stays disabled', async () => {
    const page = await openPage(browser, { absent: ['getApplicationInfo'] });
    await page.getByRole('button', { name: 'Translate' }).waitFor();
    assert.equal(await version(page).count(), 0);
    await page.close();
  });
});
