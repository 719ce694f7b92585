// The page bridge: named functions that the native side binds on the window object. Every
// call returns a promise; failures arrive as rejected plain strings.

export interface LanguagePair {
  first: string;
  second: string;
}

export interface ClientConfig {
  defaultLanguagePair: LanguagePair;
  fallbackTargetLanguage: string;
  maxInputCharacters: number;
  maxImageBytes: number;
  maxImageBase64Characters: number;
}

export interface Language {
  code: string;
  name: string;
}

export interface TranslateResult {
  text: string;
  detectedLanguage?: string;
  targetLanguage?: string;
}

export interface JobStatus {
  state: 'pending' | 'done' | 'error';
  result?: TranslateResult;
  error?: string;
}

export interface PopupState {
  source: string;
  target: string;
  detectedLanguage?: string;
  translatedText?: string;
  loading: boolean;
  error?: string;
}

export interface BatchSelection {
  id: string;
  kind: 'files' | 'directory';
  displayName: string;
  fileCount: number;
}

export interface ImageBatchStatus {
  id: string;
  state: string;
  total: number;
  processed: number;
  translated: number;
  rendered: number;
  partial: number;
  warnings: number;
  noText: number;
  failed: number;
  currentFile?: string;
  currentStage?: string;
  outputDirectory?: string;
  error?: string;
}

export interface ApplicationInfo {
  version: string;
  updaterEnabled: boolean;
}

export interface UpdateAnswer {
  ok: boolean;
  updateAvailable?: boolean;
  message: string;
}

export interface CheckResult {
  ok: boolean;
  updateAvailable: boolean;
  message?: string;
}

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

type BridgeFunction = (...args: unknown[]) => Promise<unknown>;

function lookup(name: string): BridgeFunction | undefined {
  const fn = (window as unknown as Record<string, unknown>)[name];
  return typeof fn === 'function' ? (fn as BridgeFunction) : undefined;
}

export function hasBridge(name: string): boolean {
  return lookup(name) !== undefined;
}

export function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const fn = lookup(name);
  if (!fn) {
    return Promise.reject(`Bridge ${name} is unavailable`);
  }
  try {
    return Promise.resolve(fn(...args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

// The text shown for a failure: an error's message, a rejected string as it is.
export function errorText(err: unknown): string {
  if (err instanceof Error) {
    return err.message;
  }
  if (typeof err === 'string') {
    return err;
  }
  return 'Unknown error';
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, ms));
}
