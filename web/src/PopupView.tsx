import { useEffect, useRef, useState } from 'react';
import { call, errorText, type Language, type PopupState } from './bridge';
import { BusyIndicator, ErrorBox, LanguageSelect } from './components';

export default function PopupView({ languages }: { languages: Language[] }) {
  const [state, setState] = useState<PopupState>({ source: 'auto', target: 'ru', loading: false });
  // Counts the states the native side has pushed.
  const pushed = useRef(0);

  useEffect(() => {
    let alive = true;
    call<PopupState>('GetPopupState').then(
      (answer) => {
        if (alive && answer) setState(answer);
      },
      (err) => {
        if (alive) setState((s) => ({ ...s, error: errorText(err) }));
      },
    );
    const onState = (event: Event) => {
      const detail = (event as CustomEvent<PopupState | undefined>).detail;
      if (detail) {
        pushed.current += 1;
        setState(detail);
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        hide();
      }
    };
    window.addEventListener('translator-popup', onState);
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      window.removeEventListener('translator-popup', onState);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const showError = (err: unknown) => setState((s) => ({ ...s, error: errorText(err) }));

  function hide() {
    call('HidePopup').catch(showError);
  }

  // The native side pushes the state that follows a choice. Should none have come by the time the
  // call returns, the view asks for the state, so that it never stays loading.
  const changeTarget = (code: string) => {
    const before = pushed.current;
    setState((s) => ({ ...s, target: code, translatedText: undefined, loading: true, error: undefined }));
    call('SetQuickTranslationTarget', code).then(
      () => {
        if (pushed.current !== before) return;
        call<PopupState>('GetPopupState').then(
          (answer) => {
            if (pushed.current === before && answer) setState(answer);
          },
          () => {
            if (pushed.current === before) setState((s) => ({ ...s, loading: false }));
          },
        );
      },
      (err) => setState((s) => ({ ...s, translatedText: undefined, loading: false, error: errorText(err) })),
    );
  };

  const text = state.translatedText ?? '';
  const actionsDisabled = state.loading || text === '';

  let result;
  if (state.loading) result = <BusyIndicator />;
  else if (text) result = text;
  else if (!state.error) result = <span className="placeholder-text">The translation will appear here</span>;

  return (
    <div className="popup-view">
      <div className="popup-languages">
        <LanguageSelect caption="From" languages={languages} value={state.source || 'auto'} allowAuto disabled />
        <LanguageSelect
          caption="To"
          languages={languages}
          value={state.target || 'ru'}
          allowAuto={false}
          onChange={changeTarget}
        />
      </div>
      <div className="popup-result" data-testid="popup-result">
        {result}
      </div>
      {state.error && <ErrorBox text={state.error} />}
      <div className="popup-actions">
        <button type="button" disabled={actionsDisabled} onClick={() => call('CopyText', text).catch(showError)}>
          Copy
        </button>
        <button type="button" onClick={hide}>
          Close
        </button>
        <button
          type="button"
          className="primary"
          disabled={actionsDisabled}
          onClick={() => call('ReplaceQuickTranslation').catch(showError)}
        >
          Replace
        </button>
      </div>
    </div>
  );
}
