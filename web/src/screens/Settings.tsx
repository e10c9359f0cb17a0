// The settings dialog's groups, listed down the side: general (language,
// theme, launch at login, where the agent tools come from), the app server
// (sleep prevention and the transport mode), OS permissions and the
// emergency hotkey, the CLI account pool, the built-in MCP services and the
// connectors.

import { type ReactNode, useState } from "react";
import { KeyRound } from "lucide-react";
import type { DesktopStatus } from "../desktop/client";
import { type TextKey, t } from "../i18n";
import { LANGUAGES, type Language, type Theme } from "../i18n/languages";
import { StatusBadge } from "../kit/StatusBadge";
import { tabKeys } from "../kit/tabKeys";
import type { ServerProfilesApi } from "../servers/useServerProfiles";
import { ServerProfiles } from "./ServerProfiles";

const GROUPS = ["general", "appServer", "osSafety", "cliAccounts", "mcps", "connectors"] as const;
type Group = (typeof GROUPS)[number];

export const TRANSPORT_MODES = [
  ["local_only", "appServer.modeLocalOnly"],
  ["direct", "appServer.modeDirect"],
  ["relay", "appServer.modeRelay"],
  ["auto", "appServer.modeAuto"],
] as const satisfies readonly (readonly [string, TextKey])[];

// The node's built-in tool services: name, scope text, endpoint.
const MCPS: [string, TextKey, string][] = [
  ["orv-files", "extra.mcpScopes.files", "stdio://orv/files"],
  ["orv-git", "extra.mcpScopes.git", "stdio://orv/git"],
  ["orv-terminal", "extra.mcpScopes.terminal", "stdio://orv/terminal"],
  ["orv-browser", "extra.mcpScopes.browser", "stdio://orv/browser"],
  ["orv-tunnels", "extra.mcpScopes.tunnels", "stdio://orv/tunnels"],
  ["orv-accounts", "extra.mcpScopes.accounts", "stdio://orv/accounts"],
];
const CHANNELS = ["Telegram", "Slack", "Discord", "Email"];
const DEV_TOOLS = ["GitHub", "GitLab", "Linear", "Webhook"];

export interface SettingsProps {
  language: Language;
  chooseLanguage: (code: Language) => void;
  theme: Theme;
  chooseTheme: (theme: Theme) => void;
  status: DesktopStatus | null;
  setAutostart: (enabled: boolean) => void;
  togglePreventSleep: () => void;
  setMode: (mode: string) => void;
  servers: ServerProfilesApi;
  accountPool: ReactNode;
}

export function SettingsGroups(p: SettingsProps) {
  const [group, setGroup] = useState<Group>("general");
  return (
    <div className="flex gap-4">
      <div className="flex w-40 shrink-0 flex-col gap-1" role="tablist" aria-orientation="vertical" onKeyDown={tabKeys}>
        {GROUPS.map((g) => (
          <button
            key={g}
            role="tab"
            id={`settings-tab-${g}`}
            aria-selected={group === g}
            aria-controls="settings-panel"
            tabIndex={group === g ? 0 : -1}
            onClick={() => setGroup(g)}
            className={`rounded-md px-2 py-1 text-left text-sm ${group === g ? "bg-slate-100 font-medium" : "text-slate-700"}`}
          >
            {t(`settings.groups.${g}`)}
          </button>
        ))}
      </div>
      <div id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${group}`} className="min-h-64 flex-1 text-sm">
        {group === "general" && <General {...p} />}
        {group === "appServer" && <AppServer {...p} />}
        {group === "osSafety" && <OsSafety {...p} />}
        {group === "cliAccounts" && p.accountPool}
        {group === "mcps" && (
          <section>
            <h3 className="mb-2 font-medium">{t("settings.builtInMcpsHeading")}</h3>
            <ul className="flex flex-col gap-2">
              {MCPS.map(([name, scope, endpoint]) => (
                <li key={name} className="flex items-center gap-2 rounded-md border border-slate-200 p-2">
                  <span className="min-w-0 flex-1">
                    <span className="block font-medium">{name}</span>
                    <span className="block text-xs text-slate-600">{t(scope)}</span>
                    <code className="block text-xs text-slate-600">{endpoint}</code>
                  </span>
                  <StatusBadge status="running" label={t("app.runningLabel")} />
                </li>
              ))}
            </ul>
          </section>
        )}
        {group === "connectors" && (
          <section className="flex flex-col gap-3">
            {(
              [
                ["settings.messagingChannelsHeading", CHANNELS],
                ["settings.devWorkToolsHeading", DEV_TOOLS],
              ] as const
            ).map(([heading, names]) => (
              <div key={heading}>
                <h3 className="mb-1 font-medium">{t(heading)}</h3>
                <ul className="grid grid-cols-2 gap-1">
                  {names.map((n) => (
                    <li key={n} className="flex items-center gap-2 rounded-md border border-slate-200 px-2 py-1">
                      <KeyRound size={12} aria-hidden="true" /> {n}
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          </section>
        )}
      </div>
    </div>
  );
}

function General(p: SettingsProps) {
  return (
    <section className="flex flex-col gap-3" data-testid="settings-general">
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
      <label className="flex items-center justify-between gap-2">
        <span>{t("nav.autostartLabel")}</span>
        <input
          type="checkbox"
          role="switch"
          checked={p.status?.autostart_enabled ?? false}
          onChange={(e) => p.setAutostart(e.target.checked)}
        />
      </label>
      <p className="text-xs text-slate-600">{t("settings.tapInstallHint")}</p>
    </section>
  );
}

function AppServer(p: SettingsProps) {
  const mode = p.status?.appserver_mode ?? "local_only";
  return (
    <section className="flex flex-col gap-3">
      <ServerProfiles api={p.servers} />
      <label className="flex items-center justify-between gap-2">
        <span>{t("nav.preventSleepLabel")}</span>
        <input type="checkbox" role="switch" checked={p.status?.prevent_sleep.active ?? false} onChange={p.togglePreventSleep} />
      </label>
      <div className="grid grid-cols-2 gap-1" role="group" aria-label={t("settings.groups.appServer")}>
        {TRANSPORT_MODES.map(([m, label]) => (
          <button
            key={m}
            aria-pressed={mode === m}
            onClick={() => p.setMode(m)}
            className={`rounded-md border px-2 py-1 ${mode === m ? "border-indigo-600 bg-indigo-50 text-indigo-900" : "border-slate-400"}`}
          >
            {t(label)}
          </button>
        ))}
      </div>
    </section>
  );
}

function OsSafety(p: SettingsProps) {
  const perms = p.status?.os_permissions;
  const row = (label: TextKey, value: string | undefined) => (
    <div className="flex items-center justify-between gap-2">
      <span>{t(label)}</span>
      {value === "not_granted" ? (
        <StatusBadge status="error" label={t("settings.permissionRequired")} />
      ) : (
        <StatusBadge status="done" label={t("settings.permissionGranted")} />
      )}
    </div>
  );
  const missing = perms?.accessibility === "not_granted" || perms?.screen_recording === "not_granted";
  return (
    <section className="flex flex-col gap-3">
      {row("settings.accessibilityLabel", perms?.accessibility)}
      {row("settings.screenRecordingLabel", perms?.screen_recording)}
      <div className="flex items-center justify-between gap-2">
        <span>{t("settings.hotkeyLabel")}</span>
        <kbd className="rounded border border-slate-300 px-1.5 text-xs">{p.status?.hotkey_label ?? ""}</kbd>
      </div>
      <p className="text-xs text-slate-600">{missing ? t("extra.osGuidanceMissing") : t("extra.osGuidanceReady")}</p>
    </section>
  );
}
