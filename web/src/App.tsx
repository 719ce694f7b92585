import { useEffect, useState } from 'react';
import { call, errorText, type ClientConfig, type Language } from './bridge';
import { BusyIndicator, ErrorBox } from './components';
import Frame from './Frame';
import MainView from './MainView';
import SettingsView from './SettingsView';
import PopupView from './PopupView';
import BatchView from './BatchView';

type View = 'main' | 'settings';

interface Loaded {
  config: ClientConfig;
  languages: Language[];
}

function isView(value: unknown): value is View {
  return value === 'main' || value === 'settings';
}

export default function App() {
  const [mode, setMode] = useState('');
  const [view, setView] = useState<View>('main');
  const [data, setData] = useState<Loaded | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const windowMode = await call<string>('GetWindowMode');
        if (!alive) return;
        // Known from here on: the frame stays even when a later step fails, so the window
        // can still be moved and closed.
        setMode(windowMode);
        if (windowMode === 'main') {
          const initial = await call<string>('GetInitialView');
          if (!alive) return;
          setView(initial === 'settings' ? 'settings' : 'main');
        }
        const [config, languages] = await Promise.all([
          call<ClientConfig>('GetConfig'),
          call<Language[]>('GetSupportedLanguages'),
        ]);
        if (!alive) return;
        setData({ config, languages });
      } catch (err) {
        if (alive) setError(errorText(err));
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const onView = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isView(detail)) setView(detail);
    };
    // A file dropped outside a drop zone must never replace the page.
    const keepPage = (event: DragEvent) => event.preventDefault();
    window.addEventListener('quorvanta-view', onView);
    window.addEventListener('dragover', keepPage);
    window.addEventListener('drop', keepPage);
    return () => {
      window.removeEventListener('quorvanta-view', onView);
      window.removeEventListener('dragover', keepPage);
      window.removeEventListener('drop', keepPage);
    };
  }, []);

  let content;
  if (error) {
    content = (
      <div className="centered">
        <ErrorBox text={error} />
      </div>
    );
  } else if (!data) {
    content = (
      <div className="centered">
        <BusyIndicator />
      </div>
    );
  } else if (mode === 'popup') {
    content = <PopupView languages={data.languages} />;
  } else if (mode === 'batch') {
    content = <BatchView config={data.config} languages={data.languages} />;
  } else if (view === 'settings') {
    content = <SettingsView onBack={() => setView('main')} />;
  } else {
    content = <MainView config={data.config} languages={data.languages} />;
  }

  if (!mode) {
    return <div className="page standalone">{content}</div>;
  }
  const settingsShown = mode === 'main' && view === 'settings' && !!data && !error;
  return (
    <Frame mode={mode} scroll={!settingsShown} onSettings={() => setView('settings')}>
      {content}
    </Frame>
  );
}
