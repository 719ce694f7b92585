import { after, before, describe, test } from 'node:test';
import { assert, calls, eventually, launch, noPageErrors, openPage, setAnswer, shot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const size = { width: 720, height: 540 };
const selection = { id: 'selection-0123456789abcdef01234567', kind: 'files', displayName: 'Selected images', fileCount: 3 };
const cancelledDialog = { id: '', kind: 'files', displayName: '', fileCount: 0 };

function status(over) {
  return {
    id: 'batch-1', state: 'processing', total: 3, processed: 0, translated: 0, rendered: 0,
    partial: 0, warnings: 0, noText: 0, failed: 0, ...over,
  };
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const statusBlock = (page) => page.locator('.batch-status');
const bar = (page) => page.getByRole('progressbar');

async function open(answers) {
  const page = await openPage(browser, { mode: 'batch', size, answers });
  await button(page, 'Select images').waitFor();
  return page;
}

describe('Batch Images view', { concurrency: 3 }, () => {
  test('picks, starts, follows and finishes a job', async () => {
    const page = await open({
      SelectBatchImageFiles: { value: selection },
      StartImageBatch: { value: 'batch-1' },
      GetImageBatchStatus: { hold: true },
    });
    assert.equal(await page.getByText('No images selected').count(), 1);
    assert.equal(await button(page, 'Start batch').isDisabled(), true);
    assert.equal(await page.getByLabel('Source language').inputValue(), 'en');
    assert.equal(await page.getByLabel('Target language').inputValue(), 'ru');
    await button(page, 'Select images').click();
    await page.getByText('Selected: 3 · Selected images').waitFor();
    await page.getByLabel('OCR debug images').check();
    await page.getByLabel('Source language').selectOption('ja');
    await button(page, 'Start batch').click();

    await statusBlock(page).getByText('Waiting to start').waitFor();
    assert.match(await statusBlock(page).innerText(), /0 of 3/);
    assert.equal(await bar(page).getAttribute('aria-valuenow'), '0');
    assert.deepEqual((await calls(page, 'StartImageBatch')).map((c) => c.args), [
      [{ selectionId: selection.id, source: 'ja', target: 'ru', debug: true }],
    ]);
    assert.equal(await button(page, 'Cancel').isEnabled(), true);
    assert.equal(await button(page, 'Select images').isDisabled(), true);
    assert.equal(await page.getByLabel('OCR debug images').isDisabled(), true);

    const running = status({ processed: 1, translated: 1, rendered: 1, currentFile: 'page-02.png', currentStage: 'clean_background' });
    await setAnswer(page, 'GetImageBatchStatus', { value: running });
    await page.evaluate((value) => window.__mock.release('GetImageBatchStatus', { value }), running);
    await statusBlock(page).getByText('Processing images').waitFor();
    assert.equal(await bar(page).getAttribute('aria-valuenow'), '33');
    await page.getByText('Current file: page-02.png · Removing source text').waitFor();
    await shot(page, 'batch-running');

    await setAnswer(page, 'GetImageBatchStatus', {
      value: status({ state: 'completed_with_errors', processed: 3, translated: 2, rendered: 2, noText: 0, failed: 1, outputDirectory: 'C:\\Images\\_output\\run-1', error: '1 file failed' }),
    });
    await statusBlock(page).getByText('Completed with errors').waitFor();
    await page.getByText('Opened: C:\\Images\\_output\\run-1').waitFor();
    assert.equal(await bar(page).getAttribute('aria-valuenow'), '100');
    const text = await statusBlock(page).innerText();
    for (const counter of ['Translated: 2', 'Rendered: 2', 'Partial: 0', 'No text: 0', 'Warnings: 0', 'Errors: 1']) {
      assert.ok(text.includes(counter), counter);
    }
    await statusBlock(page).getByRole('alert').filter({ hasText: '1 file failed' }).waitFor();
    // The job used the selection up.
    await page.getByText('No images selected').waitFor();
    assert.equal(await button(page, 'Start batch').isDisabled(), true);
    await shot(page, 'batch-finished');
    noPageErrors(page);
    await page.close();
  });

  test('cancels a running job and follows it to its end', async () => {
    const page = await open({
      SelectBatchImageDirectory: { value: { ...selection, kind: 'directory', displayName: 'Scans', fileCount: 5 } },
      StartImageBatch: { value: 'batch-1' },
      GetImageBatchStatus: { value: status({ total: 5, processed: 2 }) },
    });
    await button(page, 'Select directory').click();
    await page.getByText('Selected: 5 · Scans').waitFor();
    await button(page, 'Start batch').click();
    await statusBlock(page).getByText('Processing images').waitFor();
    await setAnswer(page, 'CancelImageBatch', { value: null });
    await button(page, 'Cancel').click();
    await eventually(async () => assert.deepEqual((await calls(page, 'CancelImageBatch')).map((c) => c.args), [['batch-1']]));
    await setAnswer(page, 'GetImageBatchStatus', { value: status({ state: 'cancelled', total: 5, processed: 2, outputDirectory: 'C:\\out' }) });
    await statusBlock(page).getByText('Processing cancelled').waitFor();
    await button(page, 'Start batch').waitFor();
    assert.equal(await page.getByText('Opened:').count(), 0);
    await page.close();
  });

  // [final state, its label, whether the output folder is shown, total, processed, bar]
  const finals = [
    ['completed', 'Processing completed', true, 3, 3, '100'],
    ['failed', 'Processing failed', false, 0, 0, '0'],
  ];
  for (const [state, label, opened, total, processed, pct] of finals) {
    test(`a job that ends ${state}`, async () => {
      const page = await open({
        SelectBatchImageFiles: { value: selection },
        StartImageBatch: { value: 'batch-1' },
        GetImageBatchStatus: { value: status({ state, total, processed, outputDirectory: 'C:\\out' }) },
      });
      await button(page, 'Select images').click();
      await button(page, 'Start batch').click();
      await statusBlock(page).getByText(label).waitFor();
      assert.equal(await page.getByText('Opened: C:\\out').count(), opened ? 1 : 0);
      assert.equal(await bar(page).getAttribute('aria-valuenow'), pct);
      await page.close();
    });
  }

  test('a cancelled dialog keeps the selection; refusals show their text', async () => {
    const page = await open({
      SelectBatchImageFiles: [{ value: selection }, { value: cancelledDialog }, { reject: 'no supported images were selected' }],
      StartImageBatch: { reject: 'Batch Images requires unavailable components: FFmpeg' },
    });
    await button(page, 'Select images').click();
    await page.getByText('Selected: 3 · Selected images').waitFor();
    await button(page, 'Select images').click();
    await eventually(async () => assert.equal((await calls(page, 'SelectBatchImageFiles')).length, 2));
    await page.getByText('Selected: 3 · Selected images').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    await button(page, 'Select images').click();
    await page.getByRole('alert').filter({ hasText: 'no supported images were selected' }).waitFor();
    await page.getByText('Selected: 3 · Selected images').waitFor();
    await button(page, 'Start batch').click();
    await page.getByRole('alert').filter({ hasText: 'Batch Images requires unavailable components: FFmpeg' }).waitFor();
    assert.equal(await statusBlock(page).count(), 0);
    await shot(page, 'batch-error');
    await page.close();
  });

  test('a failed status request stops following and keeps the last status', async () => {
    const page = await open({
      SelectBatchImageFiles: { value: selection },
      StartImageBatch: { value: 'batch-1' },
      GetImageBatchStatus: [{ value: status({ processed: 1 }) }, { reject: 'image batch "batch-1" not found' }],
    });
    await button(page, 'Select images').click();
    await button(page, 'Start batch').click();
    await page.getByRole('alert').filter({ hasText: 'image batch "batch-1" not found' }).waitFor();
    await statusBlock(page).getByText('Processing images').waitFor();
    await button(page, 'Start batch').waitFor();
    assert.equal(await bar(page).getAttribute('aria-valuenow'), '33');
    await page.close();
  });

  test('Escape closes the window', async () => {
    const page = await open({});
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal((await calls(page, 'WindowClose')).length, 1));
    await page.close();
  });
});
