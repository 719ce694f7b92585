// Checks and encoding of a picture that the user pastes or drops into the main view.

export interface LoadedImage {
  name?: string;
  mediaType: 'image/png' | 'image/jpeg';
  dataBase64: string;
  size: number;
}

export interface ImageLimits {
  maxImageBytes: number;
  maxImageBase64Characters: number;
}

const unsupported = 'Unsupported image format. Use PNG or JPEG.';
const pngSignature = [137, 80, 78, 71, 13, 10, 26, 10];
const jpegSignature = [255, 216, 255];
const base64Slice = 32768;

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function startsWith(bytes: Uint8Array, signature: number[]): boolean {
  return bytes.length >= signature.length && signature.every((b, i) => bytes[i] === b);
}

function detect(bytes: Uint8Array): LoadedImage['mediaType'] | null {
  if (startsWith(bytes, pngSignature)) return 'image/png';
  if (startsWith(bytes, jpegSignature)) return 'image/jpeg';
  return null;
}

function declaredType(type: string): LoadedImage['mediaType'] | '' | null {
  const t = type.trim().toLowerCase();
  if (t === '') return '';
  if (t === 'image/png') return 'image/png';
  if (t === 'image/jpeg' || t === 'image/jpg') return 'image/jpeg';
  return null;
}

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += base64Slice) {
    binary += String.fromCharCode(...bytes.subarray(i, i + base64Slice));
  }
  return btoa(binary);
}

// Reads and checks a picture; failures are thrown as Error with the message to show.
export async function readImage(file: File, limits: ImageLimits): Promise<LoadedImage> {
  const tooLarge = `The image is too large. Maximum size is ${sizeText(limits.maxImageBytes)}.`;
  if (file.size === 0) throw new Error('The image is empty.');
  if (file.size > limits.maxImageBytes) throw new Error(tooLarge);
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.length > limits.maxImageBytes) throw new Error(tooLarge);
  const detected = detect(bytes);
  if (!detected) throw new Error(unsupported);
  const declared = declaredType(file.type);
  if (declared === null) throw new Error(unsupported);
  if (declared !== '' && declared !== detected) {
    throw new Error(`The file type ${file.type} does not match the image data.`);
  }
  const dataBase64 = toBase64(bytes);
  if (dataBase64.length > limits.maxImageBase64Characters) {
    throw new Error('The encoded image payload is too large.');
  }
  return { name: file.name || undefined, mediaType: detected, dataBase64, size: bytes.length };
}
