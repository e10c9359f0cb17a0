// What the context panel's tabs are given by the workbench: the shell and
// node client, whether a node answers, the selected project and worktree,
// the theme, and the ways back into the workbench (the bot, toasts, the
// browser tab). Tabs read it with useContextPanelEnv, so a tab needs no
// props of its own.

import { createContext, useContext } from "react";
import type { DesktopClient } from "../desktop/client";
import type { Theme } from "../i18n/languages";
import type { ToastKind } from "../kit/toasts";

export interface ContextPanelEnv {
  client: DesktopClient;
  // demo: no shell; offline: shell without a running node; live: node answers.
  source: "loading" | "demo" | "offline" | "live";
  projectId: string;
  // The selected worktree's branch ("dev" when none) and path.
  branch: string;
  worktreePath: string;
  // Where pull requests go: the project's default branch ("dev" when none).
  baseBranch: string;
  theme: Theme;
  sendToBot: (text: string) => void;
  toast: (kind: ToastKind, text: string) => void;
  // Shows an address in the browser tab.
  openInBrowser: (url: string) => void;
}

export const ContextPanelEnvContext = createContext<ContextPanelEnv | null>(null);

export function useContextPanelEnv(): ContextPanelEnv {
  const env = useContext(ContextPanelEnvContext);
  if (!env) throw new Error("useContextPanelEnv outside the context panel");
  return env;
}
