import { after, before, describe, test } from 'node:test';
import { assert, calls, eventually, launch, openPage, shot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

describe('start-up page', () => {
  test('reports ready once, drags by its title and closes by its button', async () => {
    const page = await openPage(browser, { kind: 'startup', size: { width: 420, height: 190 } });
    await eventually(async () => assert.equal((await calls(page, 'StartupReady')).length, 1));
    await page.getByRole('heading', { name: 'Loading local model' }).waitFor();
    await page.getByText('Preparing the model for translation…').waitFor();
    await shot(page, 'startup');

    const title = await page.locator('#titlebar').boundingBox();
    assert.equal(title.height, 44);
    await page.mouse.move(title.x + 60, title.y + 20);
    await page.mouse.down();
    await page.mouse.up();
    await page.getByRole('button', { name: 'Close' }).click();
    const names = (await calls(page)).map((c) => c.name);
    assert.deepEqual(names, ['StartupReady', 'WindowDrag', 'WindowClose']);
    await page.close();
  });
});
