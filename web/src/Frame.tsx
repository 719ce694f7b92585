import type { MouseEvent, ReactNode } from 'react';
import { call } from './bridge';
import { useUpdater, type Updater } from './updater';

const handles: Array<[string, number]> = [
  ['left', 10],
  ['right', 11],
  ['top', 12],
  ['top-left', 13],
  ['top-right', 14],
  ['bottom', 15],
  ['bottom-left', 16],
  ['bottom-right', 17],
];

const titles: Record<string, string> = {
  main: 'Quorvanta',
  popup: 'Quick Translation',
  batch: 'Batch Image Translation',
};

function ignore(promise: Promise<unknown>) {
  promise.catch(() => undefined);
}

function stopPress(event: MouseEvent) {
  event.stopPropagation();
}

function VersionButton({ updater }: { updater: Updater }) {
  const { state, info, message } = updater;
  let text: string;
  if (state === 'error') text = 'Update error';
  else if (state === 'available' || state === 'installing') text = 'Install update';
  else text = info.version ? `v${info.version}` : '';
  let name: string;
  if (state === 'error') name = 'Retry update check';
  else if (state === 'available') name = 'Install update';
  else name = `Application version ${text}`;
  const busy = state === 'checking' || state === 'installing';
  const alert = state === 'available' || state === 'installing' || state === 'error';
  return (
    <>
      {text && (
        <button
          type="button"
          className={`version${alert ? ' alert' : ''}`}
          aria-label={name}
          title={message || name}
          aria-disabled={state === 'disabled' || busy ? true : undefined}
          onMouseDown={stopPress}
          onClick={updater.click}
        >
          {text}
        </button>
      )}
      {busy && (
        <span
          className="spinner small"
          role="img"
          aria-label={state === 'installing' ? 'Starting update installation' : 'Checking for updates'}
        />
      )}
      <span className="visually-hidden" aria-live="polite">
        {message}
      </span>
    </>
  );
}

const icons = {
  settings: (
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="2.3" fill="none" stroke="currentColor" strokeWidth="1.3" />
      <path
        d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"
        stroke="currentColor"
        strokeWidth="1.3"
        strokeLinecap="round"
      />
    </svg>
  ),
  minimize: (
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3 8.5h10" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  ),
  maximize: (
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <rect x="3.5" y="3.5" width="9" height="9" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  ),
  close: (
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  ),
};

interface FrameProps {
  mode: string;
  scroll: boolean;
  onSettings: () => void;
  children: ReactNode;
}

export default function Frame({ mode, scroll, onSettings, children }: FrameProps) {
  const isMain = mode === 'main';
  const updater = useUpdater(isMain);
  const button = (name: string, icon: ReactNode, action: () => void, extra = '') => (
    <button
      type="button"
      className={`title-button ${extra}`}
      aria-label={name}
      title={name}
      onMouseDown={stopPress}
      onClick={action}
    >
      {icon}
    </button>
  );
  return (
    <div className={`frame mode-${mode || 'main'}`}>
      {handles.map(([edge, code]) => (
        <div
          key={edge}
          className={`resize-handle ${edge}`}
          onMouseDown={(event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            event.stopPropagation();
            ignore(call('WindowResize', code));
          }}
        />
      ))}
      <header
        className="titlebar"
        onMouseDown={(event) => {
          if (event.button === 0) ignore(call('WindowDrag'));
        }}
      >
        <div className={`title${isMain ? '' : ' small'}`}>{titles[mode] ?? 'Quorvanta'}</div>
        {isMain && <VersionButton updater={updater} />}
        <div className="title-buttons">
          {isMain && button('Settings', icons.settings, onSettings)}
          {button('Minimize', icons.minimize, () => ignore(call('WindowMinimize')))}
          {button('Maximize or restore', icons.maximize, () => ignore(call('WindowToggleMaximize')))}
          {button('Close', icons.close, () => ignore(call('WindowClose')), 'close')}
        </div>
      </header>
      <div className={`content${scroll ? ' scroll' : ''}`}>{children}</div>
    </div>
  );
}
