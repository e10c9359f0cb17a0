// The header: the product, the node's status (with the reason and a
// restart while it is offline), the mode switch, the language and theme,
// and the emergency stop.

import { Moon, OctagonAlert, PanelRight, RefreshCw, Sun } from "lucide-react";
import type { DesktopStatus } from "../desktop/client";
import { t } from "../i18n";
import { LANGUAGES, type Language, type Theme } from "../i18n/languages";
import { Logo } from "../kit/Logo";
import { StatusBadge } from "../kit/StatusBadge";
import { tabKeys } from "../kit/tabKeys";

export type ShellMode = "workspace" | "code";

export function Header(p: {
  status: DesktopStatus | null;
  source: "loading" | "demo" | "offline" | "live";
  streamOpen: boolean;
  offlineReason: string | null;
  restartSidecar: () => void;
  shellMode: ShellMode;
  setShellMode: (m: ShellMode) => void;
  language: Language;
  chooseLanguage: (code: Language) => void;
  theme: Theme;
  chooseTheme: (theme: Theme) => void;
  halted: boolean;
  emergencyStop: () => void;
  contextOpen: boolean;
  toggleContextPanel: () => void;
}) {
  return (
    <header className="orv-header flex items-center gap-3 border-b border-slate-200 bg-white px-4 py-2">
      <Logo size={32} />
      <div className="mr-2">
        <h1 className="text-base font-semibold leading-tight">{t("brand.name")}</h1>
        <div className="text-xs text-slate-600">{t("brand.subtitle")}</div>
      </div>
      <StatusBadge
        data-testid="status-badge"
        data-source={p.source}
        data-stream={p.streamOpen ? "open" : "closed"}
        data-port={p.status?.sidecar_port ?? ""}
        status={p.status?.sidecar_running ? "online" : p.source === "offline" ? "offline" : "planned"}
        label={p.status?.sidecar_running ? t("brand.sidecarConnected") : p.source === "offline" ? t("app.statusOffline") : t("brand.sidecarStandby")}
      />
      {p.source === "offline" && (
        <span className="flex min-w-0 items-center gap-2 text-xs text-slate-700">
          {p.offlineReason && (
            <span className="max-w-md truncate" data-testid="offline-reason" title={p.offlineReason}>
              {p.offlineReason}
            </span>
          )}
          <button className="flex items-center gap-1 rounded border border-slate-400 px-2 py-0.5" onClick={p.restartSidecar}>
            <RefreshCw size={12} /> {t("nav.restartSidecarBtn")}
          </button>
        </span>
      )}
      {p.source === "demo" && (
        <span className="rounded-full bg-amber-100 px-2 py-0.5 text-xs font-medium text-amber-800" title={t("app.demoHint")}>
          {t("app.demoMarker")}
        </span>
      )}
      <div className="ml-4 flex rounded-md border border-slate-200 text-sm" role="tablist" aria-label={t("extra.aria.workspaceModeSwitch")} onKeyDown={tabKeys}>
        {(["workspace", "code"] as const).map((m) => (
          <button
            key={m}
            role="tab"
            tabIndex={p.shellMode === m ? 0 : -1}
            aria-selected={p.shellMode === m}
            className={`px-3 py-1 ${p.shellMode === m ? "bg-slate-900 text-white" : ""}`}
            onClick={() => p.setShellMode(m)}
          >
            {m === "workspace" ? t("brand.workspaceMode") : t("brand.codeMode")}
          </button>
        ))}
      </div>
      <div className="flex-1" />
      <select
        data-testid="language-select"
        aria-label={t("settings.localeLabel")}
        className="rounded-md border border-slate-300 bg-white px-1 py-1 text-sm"
        value={p.language}
        onChange={(e) => p.chooseLanguage(e.target.value as Language)}
      >
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code}>
            {l.native}
          </option>
        ))}
      </select>
      <button
        data-testid="theme-toggle"
        aria-label={t("brand.toggleTheme")}
        title={t("brand.toggleTheme")}
        aria-pressed={p.theme === "dark"}
        className="rounded-md border border-slate-300 p-1.5"
        onClick={() => p.chooseTheme(p.theme === "dark" ? "light" : "dark")}
      >
        {p.theme === "dark" ? <Sun size={16} /> : <Moon size={16} />}
      </button>
      <button
        data-testid="context-toggle"
        aria-label={t("brand.toggleContextPanel")}
        title={t("brand.toggleContextPanel")}
        aria-pressed={p.contextOpen}
        className="rounded-md border border-slate-300 p-1.5"
        onClick={p.toggleContextPanel}
      >
        <PanelRight size={16} />
      </button>
      <button
        data-testid="emergency-stop"
        aria-pressed={p.halted}
        title={p.status?.hotkey_label}
        onClick={p.emergencyStop}
        className="flex items-center gap-1 rounded-md bg-red-600 px-3 py-1.5 text-sm font-semibold text-white"
      >
        <OctagonAlert size={16} />
        {p.halted ? t("extra.emergencyHaltedBtn") : t("brand.emergencyStopBtn")}
      </button>
    </header>
  );
}
