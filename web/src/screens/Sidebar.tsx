// The sidebar: the bots (initials only while collapsed), the squads, the
// desktop runtime's switch and restart, the settings and collapse buttons.

import { PanelLeftClose, PanelLeftOpen, RefreshCw, Settings } from "lucide-react";
import { t } from "../i18n";
import { BOTS, SQUADS } from "../state/workbench";

export function Sidebar(p: {
  collapsed: boolean;
  toggleCollapsed: () => void;
  botId: string;
  selectBot: (id: string) => void;
  preventSleep: boolean;
  togglePreventSleep: () => void;
  restartSidecar: () => void;
  openSettings: () => void;
}) {
  return (
    <aside aria-label={t("extra.aria.botsNavigation")} className={`flex flex-col border-r border-slate-200 bg-white ${p.collapsed ? "w-16" : "w-64"} p-2`}>
      <div className="px-1 pb-1 text-xs font-semibold uppercase text-slate-600">{!p.collapsed && t("nav.botsHeading")}</div>
      {BOTS.map((b) => (
        <button
          key={b.id}
          onClick={() => p.selectBot(b.id)}
          aria-pressed={b.id === p.botId}
          className={`mb-1 flex items-center gap-2 rounded-md p-2 text-left ${b.id === p.botId ? "bg-indigo-50 ring-1 ring-indigo-300" : ""}`}
        >
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-indigo-600 text-xs font-bold text-white">
            {b.initials}
          </span>
          {!p.collapsed && (
            <span className="min-w-0">
              <span className="block truncate text-sm font-medium">{b.name}</span>
              <span className="block truncate text-xs text-slate-600">{b.role}</span>
            </span>
          )}
        </button>
      ))}
      {!p.collapsed && (
        <>
          <div className="px-1 pb-1 pt-3 text-xs font-semibold uppercase text-slate-600">{t("nav.squadsHeading")}</div>
          {SQUADS.map((s) => (
            <div key={s.id} className="mb-1 rounded-md bg-slate-50 p-2 text-sm">
              <div className="font-medium">{s.name}</div>
              <div className="text-xs text-slate-600">
                {s.bots} {t("app.botsUnit")} · {s.cards} {t("extra.cardsUnit")}
              </div>
            </div>
          ))}
          <div className="mt-3 rounded-md border border-slate-200 p-2 text-sm">
            <div className="mb-2 font-medium">{t("nav.desktopStatusHeading")}</div>
            <label className="mb-2 flex items-center justify-between gap-2">
              <span>{t("nav.preventSleepLabel")}</span>
              <input
                type="checkbox"
                role="switch"
                checked={p.preventSleep}
                onChange={p.togglePreventSleep}
              />
            </label>
            <button className="flex items-center gap-1 text-indigo-700" onClick={p.restartSidecar}>
              <RefreshCw size={14} /> {t("nav.restartSidecarBtn")}
            </button>
          </div>
        </>
      )}
      <div className="flex-1" />
      <button className="flex items-center gap-2 p-2 text-sm" onClick={p.openSettings}>
        <Settings size={16} /> {!p.collapsed && t("brand.settingsBtn")}
      </button>
      <button
        className="flex items-center gap-2 p-2 text-sm"
        aria-label={p.collapsed ? t("nav.expandSidebar") : t("nav.collapseSidebar")}
        onClick={p.toggleCollapsed}
      >
        {p.collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
      </button>
    </aside>
  );
}
