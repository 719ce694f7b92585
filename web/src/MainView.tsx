import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { call, errorText, sleep, type ClientConfig, type JobStatus, type Language, type TranslateResult } from './bridge';
import { BusyIndicator, ErrorBox, LanguageSelect } from './components';
import { readImage, sizeText, type LoadedImage } from './image';

type Input = { kind: 'text'; text: string } | ({ kind: 'image'; previewUrl: string } & LoadedImage);

interface Props {
  config: ClientConfig;
  languages: Language[];
}

const pollInterval = 80;

const codePoints = (text: string) => Array.from(text).length;

// The text field's limit counts characters as code points, as the rest of the program does (the
// field's own maxLength would count UTF-16 units, so that an emoji counted twice). An edit that
// would pass the limit keeps as much of what it inserts as fits, like maxLength does.
function withinLimit(previous: string, next: string, limit: number): string {
  if (next.length <= limit || codePoints(next) <= limit) return next;
  const surrogate = (text: string, i: number, low: boolean) => {
    const c = text.charCodeAt(i);
    return low ? c >= 0xdc00 && c <= 0xdfff : c >= 0xd800 && c <= 0xdbff;
  };
  let start = 0;
  while (start < previous.length && start < next.length && previous[start] === next[start]) start++;
  if (start > 0 && surrogate(next, start - 1, false)) start--;
  let end = 0;
  while (
    end < previous.length - start &&
    end < next.length - start &&
    previous[previous.length - 1 - end] === next[next.length - 1 - end]
  ) {
    end++;
  }
  if (end > 0 && surrogate(next, next.length - end, true)) end--;
  const before = next.slice(0, start);
  const after = next.slice(next.length - end);
  const room = Math.max(0, limit - codePoints(before) - codePoints(after));
  return before + Array.from(next.slice(start, next.length - end)).slice(0, room).join('') + after;
}

// Asks for a job's status at once and then every 80 ms until it is final.
async function pollJob(
  getter: string,
  id: string,
  alive: () => boolean,
  noResult: string | null,
  failed: string,
): Promise<TranslateResult | null> {
  for (;;) {
    const status = await call<JobStatus>(getter, id);
    if (!alive()) return null;
    if (status.state === 'done') {
      if (status.result) return status.result;
      if (noResult !== null) throw new Error(noResult);
    } else if (status.state === 'error') {
      throw new Error(status.error || failed);
    }
    await sleep(pollInterval);
    if (!alive()) return null;
  }
}

export default function MainView({ config, languages }: Props) {
  const pair = config.defaultLanguagePair;
  const [source, setSource] = useState('auto');
  const [target, setTarget] = useState(pair.first);
  const [input, setInput] = useState<Input>({ kind: 'text', text: '' });
  const [translation, setTranslation] = useState('');
  const [translating, setTranslating] = useState(false);
  const [reading, setReading] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const loadCounter = useRef(0);
  const dragCounter = useRef(0);
  const busyRef = useRef(false);
  const aliveRef = useRef(true);

  const busy = translating || reading;
  busyRef.current = busy;

  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
    };
  }, []);

  // The preview URL of an image input lives exactly as long as that input.
  useEffect(() => {
    if (input.kind !== 'image') return;
    const url = input.previewUrl;
    return () => URL.revokeObjectURL(url);
  }, [input]);

  const changeSource = (code: string) => {
    setSource(code);
    if (code !== 'auto' && code === target) {
      setTarget(code === pair.second ? pair.first : pair.second);
    }
  };

  const swap = () => {
    setSource(target);
    setTarget(source === 'auto' ? pair.second : source);
    if (input.kind === 'text') {
      setInput({ kind: 'text', text: translation });
      setTranslation(input.text);
    } else {
      setTranslation('');
    }
    setError('');
    setNotice('');
  };

  const canTranslate = !busy && (input.kind === 'image' || input.text.trim() !== '');

  const translate = async () => {
    if (busyRef.current) return;
    if (input.kind === 'text' && input.text.trim() === '') return;
    busyRef.current = true;
    setError('');
    setNotice('');
    setTranslating(true);
    const alive = () => aliveRef.current;
    try {
      let result: TranslateResult | null;
      if (input.kind === 'text') {
        const id = await call<string>('Translate', { text: input.text, source, target });
        result = alive() ? await pollJob('GetTranslation', id, alive, null, 'Failed to translate') : null;
      } else {
        const id = await call<string>('TranslateImage', {
          dataBase64: input.dataBase64,
          mediaType: input.mediaType,
          source,
          target,
        });
        result = alive()
          ? await pollJob(
              'GetImageTranslation',
              id,
              alive,
              'Image translation completed without a result',
              'Failed to translate image',
            )
          : null;
      }
      if (!result || !alive()) return;
      setTranslation(result.text);
      if (result.targetLanguage) setTarget(result.targetLanguage);
      if (input.kind === 'image' && result.text === '') {
        setNotice('No text to translate was found in the image.');
      }
    } catch (err) {
      if (alive()) setError(errorText(err));
    } finally {
      if (alive()) setTranslating(false);
    }
  };

  const translateRef = useRef(translate);
  translateRef.current = translate;

  const loadImage = useCallback(
    async (file: File) => {
      if (busyRef.current) return;
      busyRef.current = true;
      const ticket = ++loadCounter.current;
      setError('');
      setNotice('');
      setReading(true);
      try {
        const image = await readImage(file, config);
        const previewUrl = URL.createObjectURL(file);
        if (!aliveRef.current || loadCounter.current !== ticket) {
          URL.revokeObjectURL(previewUrl);
        } else {
          setInput({ kind: 'image', previewUrl, ...image });
          setTranslation('');
        }
        if (aliveRef.current) setReading(false);
      } catch (err) {
        if (aliveRef.current && loadCounter.current === ticket) {
          setError(errorText(err));
          setReading(false);
        }
      }
    },
    [config],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Enter' && event.ctrlKey) {
        event.preventDefault();
        void translateRef.current();
      }
    };
    const onPaste = (event: ClipboardEvent) => {
      const items = Array.from(event.clipboardData?.items ?? []);
      const item = items.find((i) => i.kind === 'file' && i.type.toLowerCase().startsWith('image/'));
      if (!item) return;
      event.preventDefault();
      const file = item.getAsFile();
      if (!file) {
        setError('The clipboard image is unavailable.');
        return;
      }
      void loadImage(file);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('paste', onPaste);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('paste', onPaste);
    };
  }, [loadImage]);

  const removeImage = () => {
    loadCounter.current += 1;
    setInput({ kind: 'text', text: '' });
    setTranslation('');
    setError('');
    setNotice('');
  };

  const copy = async () => {
    setError('');
    try {
      await call('CopyText', translation);
    } catch (err) {
      if (aliveRef.current) setError(errorText(err));
    }
  };

  const openBatch = async () => {
    setError('');
    try {
      await call('OpenImageBatchWindow');
    } catch (err) {
      if (aliveRef.current) setError(errorText(err));
    }
  };

  const onDragEnter = (event: DragEvent) => {
    event.preventDefault();
    dragCounter.current += 1;
    if (!busyRef.current) setDragging(true);
  };
  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = busyRef.current ? 'none' : 'copy';
  };
  const onDragLeave = (event: DragEvent) => {
    event.preventDefault();
    dragCounter.current = Math.max(0, dragCounter.current - 1);
    if (dragCounter.current === 0) setDragging(false);
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    event.stopPropagation();
    dragCounter.current = 0;
    setDragging(false);
    if (busyRef.current) return;
    const files = event.dataTransfer.files;
    if (files.length === 0) {
      setError('Drop one PNG or JPEG image. Folders are not supported.');
    } else if (files.length > 1) {
      setError('Drop only one image at a time.');
    } else if (!files[0]) {
      setError('The dropped file is unavailable.');
    } else {
      void loadImage(files[0]);
    }
  };

  let buttonText = 'Translate';
  if (translating) buttonText = 'Translating…';
  else if (reading) buttonText = 'Reading image…';

  return (
    <div
      className="main-view"
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      <div className="language-row">
        <LanguageSelect
          caption="Source language"
          languages={languages}
          value={source}
          allowAuto
          disabled={busy}
          onChange={changeSource}
        />
        <button
          type="button"
          className="swap"
          aria-label={input.kind === 'image' ? 'Swap languages' : 'Swap languages and texts'}
          title={input.kind === 'image' ? 'Swap languages' : 'Swap languages and texts'}
          disabled={busy}
          onClick={swap}
        >
          ⇄
        </button>
        <LanguageSelect
          caption="Target language"
          languages={languages}
          value={target}
          allowAuto={false}
          disabled={busy}
          onChange={setTarget}
        />
      </div>
      <div className="panels">
        {input.kind === 'text' ? (
          <label className="panel">
            <span className="caption">Source text</span>
            <textarea
              aria-label="Source text"
              value={input.text}
              placeholder="Enter text, paste an image, or drop an image…"
              disabled={busy}
              onChange={(e) =>
                setInput({
                  kind: 'text',
                  text: withinLimit(input.text, e.target.value, config.maxInputCharacters),
                })
              }
            />
          </label>
        ) : (
          <div className="panel">
            <span className="caption">Source image</span>
            <div className="image-card">
              <img
                src={input.previewUrl}
                alt={input.name ? `Preview of ${input.name}` : 'Image preview'}
              />
              <div className="image-info">
                {input.name && (
                  <strong className="image-name" title={input.name}>
                    {input.name}
                  </strong>
                )}
                <span>
                  {input.mediaType === 'image/png' ? 'PNG' : 'JPEG'} · {sizeText(input.size)}
                </span>
                <button type="button" disabled={busy} onClick={removeImage}>
                  Remove image
                </button>
              </div>
            </div>
          </div>
        )}
        <label className="panel">
          <span className="caption">Translation</span>
          <textarea aria-label="Translation" value={translation} readOnly placeholder="The translation will appear here" />
        </label>
      </div>
      {error && <ErrorBox text={error} />}
      {notice && (
        <div className="notice" role="status">
          {notice}
        </div>
      )}
      <div className="action-row">
        <button type="button" className="primary" disabled={!canTranslate} onClick={() => void translate()}>
          {buttonText}
        </button>
        <button type="button" disabled={translation === ''} onClick={() => void copy()}>
          Copy
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Open batch image translation"
          title="Batch image translation"
          onClick={() => void openBatch()}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <rect x="1.5" y="4.5" width="9" height="9" rx="1" fill="none" stroke="currentColor" strokeWidth="1.2" />
            <path d="M4.5 2.5h9v9" fill="none" stroke="currentColor" strokeWidth="1.2" />
            <path d="M2.5 12l3-3 2 2 1.5-1.5 1.5 1.5" fill="none" stroke="currentColor" strokeWidth="1.1" />
          </svg>
        </button>
        {busy && <BusyIndicator />}
        <span className="hint">Ctrl+V image · Drag-and-Drop · Ctrl+Enter</span>
      </div>
      {dragging && (
        <div className="drop-overlay" aria-hidden="true">
          Drop one PNG or JPEG image
        </div>
      )}
    </div>
  );
}
