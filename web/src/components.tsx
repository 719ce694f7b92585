import type { Language } from './bridge';

export function ErrorBox({ text }: { text: string }) {
  return (
    <div className="error-box" role="alert">
      {text}
    </div>
  );
}

export function BusyIndicator() {
  return (
    <div className="busy" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>Translating…</span>
    </div>
  );
}

interface LanguageSelectProps {
  caption: string;
  languages: Language[];
  value: string;
  allowAuto: boolean;
  disabled?: boolean;
  onChange?: (code: string) => void;
}

export function LanguageSelect({ caption, languages, value, allowAuto, disabled, onChange }: LanguageSelectProps) {
  const entries = allowAuto ? languages : languages.filter((l) => l.code !== 'auto');
  return (
    <label className="field language-select">
      <span className="caption">{caption}</span>
      <select aria-label={caption} value={value} disabled={disabled} onChange={(e) => onChange?.(e.target.value)}>
        {entries.map((l) => (
          <option key={l.code} value={l.code}>
            {l.name}
          </option>
        ))}
      </select>
    </label>
  );
}
