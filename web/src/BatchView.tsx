import { useEffect, useState } from 'react';
import {
  call,
  errorText,
  sleep,
  type BatchSelection,
  type ClientConfig,
  type ImageBatchStatus,
  type Language,
} from './bridge';
import { ErrorBox, LanguageSelect } from './components';

const stateLabels: Record<string, string> = {
  pending: 'Waiting to start',
  preparing: 'Preparing output',
  processing: 'Processing images',
  completed: 'Processing completed',
  completed_with_errors: 'Completed with errors',
  cancelled: 'Processing cancelled',
  failed: 'Processing failed',
};

const stageLabels: Record<string, string> = {
  prepare_render: 'Preparing image',
  ocr: 'Recognizing text',
  translate: 'Translating text',
  layout_text: 'Calculating text layout',
  clean_background: 'Removing source text',
  render_text: 'Drawing translation',
  encode_output: 'Saving result',
  verify_output: 'Verifying result',
};

const finalStates = new Set(['completed', 'completed_with_errors', 'cancelled', 'failed']);
const pollInterval = 350;
const pollingCancelled = 'Image batch polling cancelled';

function initialSource(config: ClientConfig, languages: Language[]): string {
  const usable = languages.filter((l) => l.code !== 'auto' && l.code.trim() !== '');
  const second = config.defaultLanguagePair.second;
  if (usable.some((l) => l.code === second)) return second;
  return usable[0]?.code ?? '';
}

export function percent(status: ImageBatchStatus): number {
  if (status.total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.round((status.processed * 100) / status.total)));
}

function Status({ status }: { status: ImageBatchStatus }) {
  const pct = percent(status);
  const opened =
    status.outputDirectory && (status.state === 'completed' || status.state === 'completed_with_errors');
  const counters: Array<[string, number]> = [
    ['Translated: ', status.translated],
    ['Rendered: ', status.rendered],
    ['Partial: ', status.partial],
    ['No text: ', status.noText],
    ['Warnings: ', status.warnings],
    ['Errors: ', status.failed],
  ];
  return (
    <div className="batch-status" role="status">
      <div className="batch-status-line">
        <strong>{stateLabels[status.state] ?? status.state}</strong>
        <span className="batch-count">
          {status.processed} of {status.total}
        </span>
      </div>
      <div className="progress">
        <div className="progress-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
          <div className="progress-fill" style={{ width: `${pct}%` }} />
        </div>
        <span className="progress-value">{pct}</span>
      </div>
      {status.currentFile && (
        <div className="batch-current" title={status.currentFile}>
          Current file: {status.currentFile}
          {status.currentStage ? ` · ${stageLabels[status.currentStage] ?? status.currentStage}` : ''}
        </div>
      )}
      <div className="batch-counters">
        {counters.map(([caption, value]) => (
          <span key={caption}>
            {caption}
            {value}
          </span>
        ))}
      </div>
      {opened && <div className="batch-opened">Opened: {status.outputDirectory}</div>}
      {status.error && <ErrorBox text={status.error} />}
    </div>
  );
}

export default function BatchView({ config, languages }: { config: ClientConfig; languages: Language[] }) {
  const [selection, setSelection] = useState<BatchSelection | null>(null);
  const [source, setSource] = useState(() => initialSource(config, languages));
  const [target, setTarget] = useState(config.defaultLanguagePair.first);
  const [debug, setDebug] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [jobId, setJobId] = useState('');
  const [status, setStatus] = useState<ImageBatchStatus | null>(null);
  const [error, setError] = useState('');
  const running = jobId !== '';

  useEffect(() => {
    if (!jobId) return;
    let stopped = false;
    (async () => {
      try {
        for (;;) {
          if (stopped) throw new Error(pollingCancelled);
          const answer = await call<ImageBatchStatus>('GetImageBatchStatus', jobId);
          if (stopped) throw new Error(pollingCancelled);
          setStatus(answer);
          if (finalStates.has(answer.state)) {
            setJobId('');
            setSelection(null);
            return;
          }
          await sleep(pollInterval);
        }
      } catch (err) {
        if (stopped) return;
        setError(errorText(err));
        setJobId('');
      }
    })();
    return () => {
      stopped = true;
    };
  }, [jobId]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        call('WindowClose').catch(() => undefined);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const pick = async (picker: string) => {
    if (selecting || running) return;
    setSelecting(true);
    setError('');
    try {
      const answer = await call<BatchSelection>(picker);
      if (answer && answer.fileCount > 0 && answer.id) {
        setSelection(answer);
        setStatus(null);
      }
    } catch (err) {
      setError(errorText(err));
    }
    setSelecting(false);
  };

  const start = async () => {
    if (!selection || !source || selecting || running) return;
    setError('');
    try {
      const id = await call<string>('StartImageBatch', { selectionId: selection.id, source, target, debug });
      setStatus({
        id,
        state: 'pending',
        total: selection.fileCount,
        processed: 0,
        translated: 0,
        rendered: 0,
        partial: 0,
        warnings: 0,
        noText: 0,
        failed: 0,
      });
      setJobId(id);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const cancel = async () => {
    try {
      await call('CancelImageBatch', jobId);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="batch-view card">
      <div className="batch-heading">
        <div>
          <h1>Batch image translation</h1>
          <p className="secondary">OCR and translate PNG/JPEG files without changing the originals.</p>
        </div>
        <label className="check">
          <input type="checkbox" checked={debug} disabled={running} onChange={(e) => setDebug(e.target.checked)} />
          <span>OCR debug images</span>
        </label>
      </div>
      <div className="batch-pickers">
        <button type="button" disabled={running || selecting} onClick={() => void pick('SelectBatchImageFiles')}>
          Select images
        </button>
        <button type="button" disabled={running || selecting} onClick={() => void pick('SelectBatchImageDirectory')}>
          Select directory
        </button>
        <span className="batch-selection" title={selection?.displayName}>
          {selection ? `Selected: ${selection.fileCount} · ${selection.displayName}` : 'No images selected'}
        </span>
      </div>
      <div className="batch-languages">
        <LanguageSelect
          caption="Source language"
          languages={languages}
          value={source}
          allowAuto={false}
          disabled={running}
          onChange={setSource}
        />
        <LanguageSelect
          caption="Target language"
          languages={languages}
          value={target}
          allowAuto={false}
          disabled={running}
          onChange={setTarget}
        />
        {running ? (
          <button type="button" onClick={() => void cancel()}>
            Cancel
          </button>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={!selection || !source || selecting}
            onClick={() => void start()}
          >
            Start batch
          </button>
        )}
      </div>
      {status && <Status status={status} />}
      {error && <ErrorBox text={error} />}
    </div>
  );
}
