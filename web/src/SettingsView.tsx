import { useCallback, useEffect, useRef, useState } from 'react';
import { call, errorText, type JsonObject, type JsonValue } from './bridge';

type Path = string[];
type Change = (path: Path, value: JsonValue) => void;

interface Select {
  active: string;
  list: string[];
}

function isObject(value: JsonValue): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isSelect(value: JsonValue): value is JsonObject & Select {
  return (
    isObject(value) &&
    typeof value.active === 'string' &&
    Array.isArray(value.list) &&
    value.list.every((item) => typeof item === 'string')
  );
}

function label(key: string): string {
  return key.replaceAll('_', ' ');
}

function pathIs(path: Path, ...keys: string[]): boolean {
  return path.length === keys.length && path.every((p, i) => p === keys[i]);
}

// A copy of the settings with the value stored at the path; unchanged when a step of the
// path is not an object.
function withValue(settings: JsonObject, path: Path, value: JsonValue): JsonObject {
  const copy = JSON.parse(JSON.stringify(settings)) as JsonObject;
  let node: JsonObject = copy;
  for (const key of path.slice(0, -1)) {
    const next = node[key];
    if (!isObject(next)) return settings;
    node = next;
  }
  node[path[path.length - 1]] = value;
  return copy;
}

// A number field that keeps what the user types while it reports the number it holds.
function NumberField({ caption, value, onChange }: { caption: string; value: number; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  if (text !== '' && Number(text) !== value && !Number.isNaN(Number(text))) {
    setText(String(value));
  }
  return (
    <label className="field">
      <span className="caption">{caption}</span>
      <input
        type="number"
        aria-label={caption}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const n = e.target.valueAsNumber;
          onChange(Number.isNaN(n) ? 0 : n);
        }}
      />
    </label>
  );
}

interface Context {
  models: string[];
  modelError: string;
  profiles: string[];
  change: Change;
}

function SelectField({ caption, path, value, ctx }: { caption: string; path: Path; value: Select; ctx: Context }) {
  return (
    <label className="field">
      <span className="caption">{caption}</span>
      <select aria-label={caption} value={value.active} onChange={(e) => ctx.change([...path, 'active'], e.target.value)}>
        {value.list.map((item, i) => (
          <option key={`${i}:${item}`} value={item}>
            {item}
          </option>
        ))}
      </select>
    </label>
  );
}

function ModelField({ caption, value, ctx }: { caption: string; value: string; ctx: Context }) {
  const automatic =
    ctx.models.length === 1 ? `Automatic: ${ctx.models[0]}` : 'Automatic (requires exactly one GGUF)';
  return (
    <div className="field">
      <label className="field">
        <span className="caption">{caption}</span>
        <select aria-label={caption} value={value} onChange={(e) => ctx.change(['localModel', 'modelFile'], e.target.value)}>
          <option value="">{automatic}</option>
          {value !== '' && !ctx.models.includes(value) && <option value={value}>{`${value} (configured path)`}</option>}
          {ctx.models.map((model) => (
            <option key={model} value={model}>
              {model}
            </option>
          ))}
        </select>
      </label>
      {ctx.modelError && (
        <div className="field-error" role="alert">
          {ctx.modelError}
        </div>
      )}
    </div>
  );
}

function Field({ name, path, value, depth, ctx }: { name: string; path: Path; value: JsonValue; depth: number; ctx: Context }) {
  const caption = label(name);
  if (isSelect(value)) {
    return <SelectField caption={caption} path={path} value={value} ctx={ctx} />;
  }
  if (isObject(value)) {
    const entries = Object.entries(value)
      .filter(([key]) => key !== 'active' && key !== 'list')
      .map(([key, child]) => (
        <Field key={key} name={key} path={[...path, key]} value={child} depth={depth + 1} ctx={ctx} />
      ));
    if (depth === 0) return <div className="field-list">{entries}</div>;
    return (
      <fieldset className="group">
        <legend>{caption.toUpperCase()}</legend>
        {entries}
      </fieldset>
    );
  }
  if (typeof value === 'string' && pathIs(path, 'localModel', 'modelFile')) {
    return <ModelField caption={caption} value={value} ctx={ctx} />;
  }
  if (typeof value === 'string' && pathIs(path, 'localModel', 'profile')) {
    return (
      <label className="field">
        <span className="caption">{caption}</span>
        <select aria-label={caption} value={value} onChange={(e) => ctx.change(path, e.target.value)}>
          {ctx.profiles.map((profile) => (
            <option key={profile} value={profile}>
              {profile}
            </option>
          ))}
        </select>
      </label>
    );
  }
  if (typeof value === 'boolean') {
    return (
      <label className="check">
        <input type="checkbox" checked={value} onChange={(e) => ctx.change(path, e.target.checked)} />
        <span>{caption}</span>
      </label>
    );
  }
  if (typeof value === 'number') {
    return <NumberField caption={caption} value={value} onChange={(n) => ctx.change(path, n)} />;
  }
  if (typeof value === 'string') {
    return (
      <label className="field">
        <span className="caption">{caption}</span>
        <input type="text" aria-label={caption} value={value} onChange={(e) => ctx.change(path, e.target.value)} />
      </label>
    );
  }
  return null;
}

function Section({ name, value, ctx }: { name: string; value: JsonValue; ctx: Context }) {
  let body;
  if (isSelect(value)) {
    body = <SelectField caption={label(name)} path={[name]} value={value} ctx={ctx} />;
  } else if (isObject(value)) {
    body = Object.entries(value).map(([key, child]) => (
      <Field key={key} name={key} path={[name, key]} value={child} depth={0} ctx={ctx} />
    ));
  } else {
    body = <Field name={name} path={[name]} value={value} depth={0} ctx={ctx} />;
  }
  return (
    <section className="card settings-section">
      <h2>{label(name)}</h2>
      {body}
    </section>
  );
}

export default function SettingsView({ onBack }: { onBack: () => void }) {
  const [settings, setSettings] = useState<JsonObject | null>(null);
  const [models, setModels] = useState<string[]>([]);
  const [modelError, setModelError] = useState('');
  const [profiles, setProfiles] = useState<string[]>([]);
  const [status, setStatus] = useState('Loading settings...');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);
  const savingRef = useRef(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [config, names] = await Promise.all([
        call<JsonObject>('GetSettingsConfig'),
        call<string[]>('GetLocalModelProfiles'),
      ]);
      if (!alive.current) return;
      setSettings(config);
      setProfiles(names ?? []);
      setStatus('Settings loaded');
      try {
        const list = await call<string[]>('GetLocalModels');
        if (!alive.current) return;
        setModels(list ?? []);
        setModelError('');
      } catch (err) {
        if (!alive.current) return;
        setModels([]);
        setModelError(`Model list unavailable: ${errorText(err)}`);
      }
    } catch (err) {
      if (!alive.current) return;
      setSettings(null);
      setStatus(`Loading error: ${errorText(err)}`);
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  const change: Change = (path, value) => setSettings((current) => (current ? withValue(current, path, value) : current));

  const save = async () => {
    if (!settings || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    try {
      await call('SaveSettingsConfig', settings);
      if (alive.current) setStatus('Settings saved. Restarting application...');
    } catch (err) {
      savingRef.current = false;
      if (!alive.current) return;
      setStatus(`Saving error: ${errorText(err)}`);
      setSaving(false);
    }
  };

  const ctx: Context = { models, modelError, profiles, change };
  let body;
  if (loading) body = <div className="placeholder">Loading settings...</div>;
  else if (settings)
    body = Object.entries(settings).map(([key, value]) => <Section key={key} name={key} value={value} ctx={ctx} />);
  else body = <div className="placeholder">config.json is unavailable</div>;

  return (
    <div className="settings-view">
      <div className="settings-scale">
        <header className="settings-header">
          <button type="button" className="back" aria-label="Back" title="Back" onClick={onBack}>
            ←
          </button>
          <div>
            <h1>Settings</h1>
            <div className="settings-status">{status}</div>
          </div>
        </header>
        <div className="settings-body">{body}</div>
        <footer className="settings-footer">
          <button type="button" disabled={loading || saving} onClick={() => void load()}>
            Restore
          </button>
          <button type="button" className="primary" disabled={loading || saving || !settings} onClick={() => void save()}>
            {saving ? 'Saving...' : 'Save'}
          </button>
        </footer>
      </div>
    </div>
  );
}
