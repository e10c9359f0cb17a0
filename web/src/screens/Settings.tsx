// The settings dialog's general group: the language (each by its native
// name and code) and the theme.

import { t } from "../i18n";
import { LANGUAGES, type Language, type Theme } from "../i18n/languages";

export function GeneralSettings(p: {
  language: Language;
  chooseLanguage: (code: Language) => void;
  theme: Theme;
  chooseTheme: (theme: Theme) => void;
}) {
  return (
    <section className="flex flex-col gap-3 text-sm" data-testid="settings-general">
      <label className="flex items-center justify-between gap-2">
        <span>{t("settings.localeLabel")}</span>
        <select
          data-testid="settings-language"
          className="rounded-md border border-slate-400 px-1 py-0.5"
          value={p.language}
          onChange={(e) => p.chooseLanguage(e.target.value as Language)}
        >
          {LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.native} ({l.code})
            </option>
          ))}
        </select>
      </label>
      <div className="flex items-center justify-between gap-2" role="group" aria-label={t("settings.themeLabel")}>
        <span>{t("settings.themeLabel")}</span>
        <span className="flex gap-1">
          {(["light", "dark"] as const).map((th) => (
            <button
              key={th}
              data-testid={`settings-theme-${th}`}
              aria-pressed={p.theme === th}
              className={`rounded-md border px-2 py-0.5 ${p.theme === th ? "border-indigo-600 bg-indigo-50 text-indigo-900" : "border-slate-400"}`}
              onClick={() => p.chooseTheme(th)}
            >
              {th === "light" ? t("settings.themeLight") : t("settings.themeDark")}
            </button>
          ))}
        </span>
      </div>
    </section>
  );
}
