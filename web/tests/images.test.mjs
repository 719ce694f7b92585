import { after, before, describe, test } from 'node:test';
import { assert, calls, eventually, launch, openPage, setAnswer, shot } from './harness.mjs';
import { GIF, JPEG, MAX, PNG, dropFiles, paste, sourceText, translateButton, translation } from './mainview.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

describe('main view: pictures', { concurrency: 3 }, () => {
  const drops = [
    { name: 'exactly the limit', files: [{ name: 'big.png', type: 'image/png', size: MAX, head: PNG }], card: 'PNG · 10.0 MB' },
    { name: 'one byte over the limit', files: [{ name: 'big.png', type: 'image/png', size: MAX + 1, head: PNG }], error: 'The image is too large. Maximum size is 10.0 MB.' },
    { name: 'a GIF named .png', files: [{ name: 'anim.png', type: 'image/png', size: 64, head: GIF }], error: 'Unsupported image format. Use PNG or JPEG.' },
    { name: 'a GIF without a type', files: [{ name: 'anim.png', type: '', size: 64, head: GIF }], error: 'Unsupported image format. Use PNG or JPEG.' },
    { name: 'a JPEG declared as PNG', files: [{ name: 'photo.png', type: 'image/png', size: 64, head: JPEG }], error: 'The file type image/png does not match the image data.' },
    { name: 'a JPEG without a declared type', files: [{ name: 'photo', type: '', size: 2048, head: JPEG }], card: 'JPEG · 2.0 KB' },
    { name: 'a declared WebP', files: [{ name: 'x.webp', type: 'image/webp', size: 64, head: PNG }], error: 'Unsupported image format. Use PNG or JPEG.' },
    { name: 'an empty file', files: [{ name: 'empty.png', type: 'image/png', size: 0, head: [] }], error: 'The image is empty.' },
    { name: 'two files', files: [{ name: 'a.png', type: 'image/png', size: 64, head: PNG }, { name: 'b.png', type: 'image/png', size: 64, head: PNG }], error: 'Drop only one image at a time.' },
    { name: 'no file', files: [], error: 'Drop one PNG or JPEG image. Folders are not supported.' },
  ];
  for (const d of drops) {
    test(`dropping ${d.name}`, async () => {
      const page = await openPage(browser);
      await sourceText(page).fill('typed');
      await dropFiles(page, d.files);
      if (d.error) {
        await page.getByRole('alert').filter({ hasText: d.error }).waitFor({ timeout: 60000 });
        assert.equal(await sourceText(page).inputValue(), 'typed');
      } else {
        await page.getByText(d.card).waitFor({ timeout: 60000 });
        assert.equal(await sourceText(page).count(), 0);
        assert.equal(await page.getByRole('alert').count(), 0);
      }
      assert.equal(await page.locator('.drop-overlay').count(), 0);
      await page.close();
    });
  }

  test('the drop overlay follows the drag over the view', async () => {
    const page = await openPage(browser);
    await page.locator('.main-view').waitFor();
    const drag = (type) =>
      page.evaluate((t) => {
        const view = document.querySelector('.main-view');
        view.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
      }, type);
    await drag('dragenter');
    await drag('dragenter');
    await page.getByText('Drop one PNG or JPEG image', { exact: true }).waitFor();
    await shot(page, 'main-drop-overlay');
    await drag('dragleave');
    assert.equal(await page.locator('.drop-overlay').count(), 1);
    await drag('dragleave');
    await drag('dragleave');
    await page.locator('.drop-overlay').waitFor({ state: 'detached' });
    await drag('dragenter');
    await page.locator('.drop-overlay').waitFor();
    await page.close();
  });

  test('a pasted picture is translated; an empty result gives the notice', async () => {
    const page = await openPage(browser, {
      answers: {
        TranslateImage: { value: 'img-1' },
        GetImageTranslation: [{ value: { state: 'pending' } }, { value: { state: 'done', result: { text: '' } } }],
      },
    });
    await sourceText(page).focus();
    await paste(page, { image: 'greeting.png' });
    await page.getByAltText('Preview of greeting.png').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Swap languages' }).count(), 1);
    // Plain text pasted while a picture is shown changes nothing.
    await paste(page, { text: 'plain' });
    await page.getByAltText('Preview of greeting.png').waitFor();
    // Another pasted picture replaces the shown one.
    await paste(page, { image: 'second.png' });
    await page.getByAltText('Preview of second.png').waitFor();
    assert.equal(await page.getByRole('img').count(), 1);
    await paste(page, { image: 'greeting.png' });
    await page.getByAltText('Preview of greeting.png').waitFor();
    await shot(page, 'main-image');
    await translateButton(page).click();
    await page.getByRole('status').filter({ hasText: 'No text to translate was found in the image.' }).waitFor();
    const [request] = (await calls(page, 'TranslateImage')).map((c) => c.args[0]);
    assert.equal(request.mediaType, 'image/png');
    assert.equal(request.source, 'auto');
    assert.equal(request.target, 'ru');
    const bytes = Buffer.from(request.dataBase64, 'base64');
    assert.deepEqual([...bytes.subarray(0, 8)], PNG);
    assert.equal((await calls(page, 'GetImageTranslation')).length, 2);
    assert.equal(await translation(page).inputValue(), '');

    await page.getByRole('button', { name: 'Remove image' }).click();
    assert.equal(await sourceText(page).inputValue(), '');
    assert.equal(await page.getByRole('status').filter({ hasText: 'No text' }).count(), 0);
    await page.close();
  });

  test('a picture job without a result fails', async () => {
    const page = await openPage(browser, {
      answers: { TranslateImage: { value: 'img' }, GetImageTranslation: { value: { state: 'done' } } },
    });
    await dropFiles(page, [{ name: 'a.png', type: 'image/png', size: 100, head: PNG }]);
    await page.getByText('PNG · 100 B').waitFor();
    await translateButton(page).click();
    await page.getByRole('alert').filter({ hasText: 'Image translation completed without a result' }).waitFor();
    await setAnswer(page, 'GetImageTranslation', { value: { state: 'error' } });
    await translateButton(page).click();
    await page.getByRole('alert').filter({ hasText: 'Failed to translate image' }).waitFor();
    await page.close();
  });

  test('a window narrower than 650 pixels stacks the panels', async () => {
    const page = await openPage(browser, { size: { width: 476, height: 561 } });
    await sourceText(page).fill('Narrow window');
    // [window width, whether the translation stands below the source]
    const widths = [[476, true], [649, true], [650, false], [900, false]];
    for (const [width, stacked] of widths) {
      await page.setViewportSize({ width, height: 561 });
      await eventually(async () => {
        const left = await sourceText(page).boundingBox();
        const right = await translation(page).boundingBox();
        assert.equal(right.y > left.y + left.height - 1, stacked, `width ${width}`);
        assert.equal(right.x > left.x + left.width - 1, !stacked, `width ${width}`);
      });
      if (width === 476) await shot(page, 'main-narrow');
    }
    await page.close();
  });
});
