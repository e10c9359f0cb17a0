// The workbench's right-hand context panel: four tabs (the preview browser
// with its inspector, the terminal, files and diff, ports and tunnels) over
// one state held by the workbench, so nothing is lost while the panel is
// hidden. The shell's captured elements are listened to while it is shown.

import { type Dispatch, memo, useEffect, useRef, useState } from "react";
import { CONTEXT_TABS, type ContextTab, type PanelAction, type PanelState } from "../context/panel";
import { t, useLanguage } from "../i18n";
import { tabKeys } from "../kit/tabKeys";
import { BrowserTab } from "./BrowserTab";
import { type ContextPanelEnv, ContextPanelEnvContext } from "./contextPanelEnv";
import { FilesTab } from "./FilesTab";
import { TerminalTab } from "./TerminalTab";
import { TunnelsTab } from "./TunnelsTab";

// Drawn again only when its state, its environment or the language changes.
export const ContextPanel = memo(function ContextPanel({
  env,
  state,
  dispatch,
}: {
  env: ContextPanelEnv;
  state: PanelState;
  dispatch: Dispatch<PanelAction>;
}) {
  useLanguage();
  useEffect(() => env.client.subscribeQuibElement((payload) => dispatch({ type: "captured", payload })), [env.client, dispatch]);
  const firstTheme = useRef(true);
  useEffect(() => {
    if (firstTheme.current) {
      firstTheme.current = false;
      return;
    }
    dispatch({ type: "theme" });
  }, [env.theme, dispatch]);
  // The terminal keeps its sessions while another tab is shown: once
  // opened, it stays mounted and is only hidden.
  const [terminalMounted, setTerminalMounted] = useState(state.tab === "terminal");
  useEffect(() => {
    if (state.tab === "terminal") setTerminalMounted(true);
  }, [state.tab]);

  const panelId = (id: ContextTab) => `context-view-${id}`;
  const tabId = (id: ContextTab) => `context-tab-${id}`;
  return (
    <ContextPanelEnvContext.Provider value={env}>
      <aside
        aria-label={t("extra.aria.contextPanel")}
        data-testid="context-panel"
        className="flex min-h-0 w-[clamp(22rem,38vw,48rem)] shrink-0 flex-col border-l border-slate-200 bg-white"
      >
        <div role="tablist" aria-label={t("extra.aria.contextViews")} className="flex gap-1 border-b border-slate-200 px-2 pt-2" onKeyDown={tabKeys}>
          {CONTEXT_TABS.map((tab) => (
            <button
              key={tab.id}
              id={tabId(tab.id)}
              role="tab"
              title={t(tab.label)}
              aria-controls={panelId(tab.id)}
              tabIndex={state.tab === tab.id ? 0 : -1}
              aria-selected={state.tab === tab.id}
              onClick={() => dispatch({ type: "tab", tab: tab.id })}
              className={`rounded-t-md px-3 py-1.5 text-sm ${state.tab === tab.id ? "bg-slate-100 font-medium" : "text-slate-600"}`}
            >
              {t(tab.short)}
            </button>
          ))}
        </div>
        {CONTEXT_TABS.map((tab) => {
          const active = state.tab === tab.id;
          const mounted = active || (tab.id === "terminal" && terminalMounted);
          if (!mounted) return null;
          return (
            <section
              key={tab.id}
              id={panelId(tab.id)}
              role="tabpanel"
              aria-labelledby={tabId(tab.id)}
              hidden={!active}
              className="min-h-0 flex-1 overflow-auto p-3"
            >
              <h2 className="sr-only">{t(tab.label)}</h2>
              {tab.id === "browser" && <BrowserTab state={state} dispatch={dispatch} />}
              {tab.id === "terminal" && (
                <TerminalTab
                  client={env.client}
                  live={env.source === "live"}
                  workdir={env.worktreePath}
                  theme={env.theme}
                  visible={active}
                />
              )}
              {tab.id === "files" && <FilesTab />}
              {tab.id === "tunnels" && <TunnelsTab tunnels={state.tunnels} dispatch={dispatch} />}
            </section>
          );
        })}
      </aside>
    </ContextPanelEnvContext.Provider>
  );
});
