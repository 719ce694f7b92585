// Helpers of the main view's page tests.
export const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
export const JPEG = [255, 216, 255, 224];
export const GIF = [71, 73, 70, 56, 57, 97];
export const MAX = 10485760;

// Files made in the page: {name, type, size, head} with the head bytes at the start.
export async function dropFiles(page, specs) {
  await page.locator('.main-view').waitFor();
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const s of list) {
      const bytes = new Uint8Array(s.size);
      bytes.set(s.head.slice(0, s.size));
      dt.items.add(new File([bytes], s.name, { type: s.type }));
    }
    const view = document.querySelector('.main-view');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      view.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    }
  }, specs);
}

// Pastes a real PNG drawn on a canvas (or plain text) into the focused element.
export async function paste(page, { image, text } = {}) {
  await page.evaluate(async ({ image, text }) => {
    const dt = new DataTransfer();
    if (text) dt.setData('text/plain', text);
    if (image) {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 180;
      const g = canvas.getContext('2d');
      g.fillStyle = '#f4efe3';
      g.fillRect(0, 0, 320, 180);
      g.fillStyle = '#1d3557';
      g.font = 'bold 34px sans-serif';
      g.fillText('Привет, мир!', 40, 105);
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
      dt.items.add(new File([blob], image, { type: 'image/png' }));
    }
    const target = document.activeElement ?? document.body;
    target.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: dt }));
  }, { image, text });
}

export const source = (page) => page.getByLabel('Source language');
export const target = (page) => page.getByLabel('Target language');
export const sourceText = (page) => page.locator('.panel textarea:not([readonly])');
export const translation = (page) => page.locator('.panel textarea[readonly]');
export const translateButton = (page) => page.locator('.action-row button.primary');
