// The right-hand panel with the terminal, git and ports tabs. The terminal
// stays mounted while another tab is shown, so its terminals keep running.

import { FileDiff, Network, SquareTerminal } from "lucide-react";
import { useRef, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import { t } from "../i18n";
import { tabKeys } from "../kit/tabKeys";
import { GitTab } from "./GitTab";
import { PortsTab } from "./PortsTab";
import { TerminalTab } from "./TerminalTab";

type ToolTab = "terminal" | "git" | "ports";

export interface ContextToolsProps {
  client: DesktopClient;
  live: boolean;
  projectId: string;
  worktreePath: string;
  baseBranch: string;
  theme: "light" | "dark";
}

export function ContextTools({ client, live, projectId, worktreePath, baseBranch, theme }: ContextToolsProps) {
  // Nothing is asked of the node until a tab is chosen.
  const [tab, setTab] = useState<ToolTab | null>(null);
  const terminalShown = useRef(false);
  if (tab === "terminal") terminalShown.current = true;
  const tabs = [
    ["terminal", t("context.terminal.heading"), SquareTerminal],
    ["git", t("v2.git.heading"), FileDiff],
    ["ports", t("context.terminal.portsHeading"), Network],
  ] as const;
  return (
    <aside className="flex w-[36rem] min-w-0 flex-col border-l border-slate-200 bg-white p-3" data-testid="context-tools">
      <div role="tablist" className="mb-2 flex gap-1" onKeyDown={tabKeys}>
        {tabs.map(([id, label, Icon]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            tabIndex={tab === id || (tab === null && id === "terminal") ? 0 : -1}
            onClick={() => setTab(id)}
            className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${tab === id ? "bg-slate-100 font-medium" : "text-slate-600"}`}
          >
            <Icon size={14} /> {label}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {/* Mounted from its first showing on, so its terminals keep running. */}
        {(tab === "terminal" || terminalShown.current) && (
          <div className={tab === "terminal" ? "h-full" : "hidden"}>
            <TerminalTab client={client} live={live} workdir={worktreePath} theme={theme} visible={tab === "terminal"} />
          </div>
        )}
        {tab === "git" && (
          <GitTab client={client} live={live} projectId={projectId} worktreePath={worktreePath} baseBranch={baseBranch} />
        )}
        {tab === "ports" && (
          <PortsTab client={client} live={live} openInBrowser={(url) => void window.open(url, "_blank", "noopener,noreferrer")} />
        )}
      </div>
    </aside>
  );
}
