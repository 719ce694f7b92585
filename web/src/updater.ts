import { useCallback, useEffect, useRef, useState } from 'react';
import { call, errorText, hasBridge, type ApplicationInfo, type CheckResult, type UpdateAnswer } from './bridge';

export type UpdateState = 'disabled' | 'idle' | 'checking' | 'available' | 'installing' | 'error';

export interface Updater {
  info: ApplicationInfo;
  state: UpdateState;
  message: string;
  click: () => void;
}

// The main window's version and update state. Inactive outside the main window.
export function useUpdater(active: boolean): Updater {
  const [info, setInfo] = useState<ApplicationInfo>({ version: '', updaterEnabled: false });
  const [state, setStateValue] = useState<UpdateState>('disabled');
  const [message, setMessage] = useState('');
  const stateRef = useRef<UpdateState>('disabled');
  const infoRef = useRef(info);
  const inFlight = useRef(false);
  const autoChecked = useRef(false);

  const setState = useCallback((next: UpdateState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  const startCheck = useCallback(
    async (enabled: boolean = infoRef.current.updaterEnabled) => {
      if (!enabled) {
        setState('disabled');
        return;
      }
      if (inFlight.current || stateRef.current === 'available' || stateRef.current === 'installing') {
        return;
      }
      if (!hasBridge('checkApplicationUpdate')) {
        setState('error');
        setMessage('Bridge checkApplicationUpdate is unavailable');
        return;
      }
      inFlight.current = true;
      setState('checking');
      setMessage('Checking for updates');
      try {
        const answer = await call<UpdateAnswer>('checkApplicationUpdate');
        if (!answer.ok) {
          inFlight.current = false;
          if (answer.message === 'updater is disabled') {
            setState('disabled');
          } else {
            setState('error');
            setMessage(answer.message || 'Failed to start update check');
          }
        }
      } catch (err) {
        inFlight.current = false;
        setState('error');
        setMessage(`Update check failed: ${errorText(err)}`);
      }
    },
    [setState],
  );

  const install = useCallback(async () => {
    if (stateRef.current !== 'available') return;
    if (!hasBridge('installApplicationUpdate')) {
      setMessage('Bridge installApplicationUpdate is unavailable');
      return;
    }
    setState('installing');
    try {
      const answer = await call<UpdateAnswer>('installApplicationUpdate');
      if (!answer.ok) {
        setState('available');
        setMessage(answer.message || 'Failed to start update installation');
      } else {
        setMessage('Starting update installation');
      }
    } catch (err) {
      setState('available');
      setMessage(`Update installation failed: ${errorText(err)}`);
    }
  }, [setState]);

  useEffect(() => {
    if (!active) return;
    let alive = true;
    if (!hasBridge('getApplicationInfo')) {
      setState('disabled');
    } else {
      call<ApplicationInfo>('getApplicationInfo').then(
        (answer) => {
          if (!alive) return;
          const stored = { version: answer?.version ?? '', updaterEnabled: !!answer?.updaterEnabled };
          infoRef.current = stored;
          setInfo(stored);
          setState(stored.updaterEnabled ? 'idle' : 'disabled');
          if (stored.updaterEnabled && !autoChecked.current) {
            autoChecked.current = true;
            void startCheck(true);
          }
        },
        (err) => {
          if (!alive) return;
          setState('disabled');
          setMessage(`Failed to load version: ${errorText(err)}`);
        },
      );
    }
    const onResult = (event: Event) => {
      const detail = (event as CustomEvent<CheckResult | undefined>).detail;
      if (!detail) return;
      inFlight.current = false;
      if (detail.ok && detail.updateAvailable) {
        setState('available');
        setMessage('Update available');
      } else if (!detail.ok) {
        setState('error');
        if (detail.message) setMessage(`Update check: ${detail.message}`);
      } else {
        setState('idle');
        setMessage('Application is up to date');
      }
    };
    window.addEventListener('application-update-check-result', onResult);
    return () => {
      alive = false;
      window.removeEventListener('application-update-check-result', onResult);
    };
  }, [active, setState, startCheck]);

  const click = useCallback(() => {
    switch (stateRef.current) {
      case 'available':
        void install();
        break;
      case 'error':
        setState('idle');
        void startCheck();
        break;
      case 'idle':
        void startCheck();
        break;
      default:
        break;
    }
  }, [install, setState, startCheck]);

  return { info, state, message, click };
}
