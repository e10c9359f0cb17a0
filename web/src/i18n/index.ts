// Every text the interface shows, looked up by key. English is the only
// dictionary today; another language is one more record of the same keys.

const en = {
  productName: "Orv Farwatch",
  subtitle: "Local agent workbench",
  statusOnline: "Node connected",
  statusPreview: "Interactive Local Preview",
  statusOffline: "Node offline",
  demoMarker: "Demo data",
  demoHint: "No desktop shell: every list below is built-in demo data and nothing is sent.",
  offlineHint: "The node is not running; start it or restart the sidecar.",
  modeWorkspace: "Workspace",
  modeCode: "Code",
  emergencyStop: "Emergency Stop",
  emergencyHalted: "Halted (Active)",
  emergencyBanner: "EMERGENCY STOP ACTIVE — All Computer-Use & Bot write actions halted immediately",
  resumeControl: "Resume Control",
  desktopRuntime: "Desktop Runtime",
  preventSleep: "Prevent Sleep (AppServer)",
  restartSidecar: "Restart Sidecar",
  restartConfirm: "Runs are under way; restarting the node ends them. Restart anyway?",
  settings: "Settings",
  collapse: "Collapse sidebar",
  expand: "Expand sidebar",
  bots: "Bots",
  squads: "Bot Squads",
  squadBots: "{n} bots",
  squadCards: "{n} active cards",
  node: "Node",
  project: "Project",
  worktree: "Worktree",
  session: "Session",
  noProjects: "No projects",
  noWorktrees: "No worktrees",
  noSessions: "No sessions",
  newSession: "New Session",
  addProjectBtn: "Add Project",
  projectFolder: "Project folder",
  projectAdded: "Project added",
  firstRunHint: "No project yet: add the folder of one to start.",
  cancelRun: "Cancel Run",
  discoveryTitle: "Detected local CLIs & Claude/Codex sessions",
  installed: "installed",
  importTakeOver: "Import & Take Over",
  dismiss: "Dismiss",
  tabBoard: "Board",
  tabComputerUse: "Computer Use",
  tabAppServer: "App Server",
  tabChat: "Chat",
  boardSubtitle: "Cards and approvals across your bots",
  smartTriage: "Smart Triage",
  smartTriageHint: "Approvals wait in the needs-you lane until you answer them.",
  scrollLeft: "Scroll lanes left",
  scrollRight: "Scroll lanes right",
  laneInbox: "Inbox",
  laneActive: "Active",
  laneWaiting: "Needs you",
  laneReview: "Review",
  laneDone: "Done",
  approve: "Approve",
  approvalStale: "The run no longer waits for this approval; the board was reloaded.",
  reject: "Reject",
  advanceLane: "Advance Lane",
  emptyLane: "Nothing here",
  activeBotStream: "Active Bot Stream",
  chatHint: "Prompts go to the selected bot in the selected session.",
  sessionCost: "Session Cost",
  streaming: "Streaming",
  activeBot: "Active Bot",
  composerPlaceholder: "Instruct the active Bot or Bot Squad...",
  sendToBot: "Send to Bot",
  welcome: "Ready when you are. Pick a session and send me a prompt.",
  dispatchedTo: "Dispatched to",
  importedNative: "Imported native session into Orv",
  desktopRuntimeError: "Desktop runtime error",
  rpcTimeout: "Request timed out after {s} s: {method}",
  placeholderPanel: "This panel arrives in a later release.",
  close: "Close",
  thinking: "thinking",
  toolCall: "tool call",
  toolResult: "tool result",
  approvalRequest: "Approval requested",
  accountFailover: "Account failover",
  runDone: "Run finished",
  runError: "Run failed",
  operator: "Operator",
  you: "You",
};

export type TextKey = keyof typeof en;

const dictionaries: Record<string, Record<TextKey, string>> = { en };
let current = "en";

// Selects the language of later lookups; unknown tags keep English.
export function setLanguage(tag: string): void {
  current = tag in dictionaries ? tag : "en";
}

// The text for key in the current language, with {name} places filled.
export function t(key: TextKey, vars?: Record<string, string | number>): string {
  const text = (dictionaries[current] ?? en)[key] ?? en[key];
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}

export const englishTexts: Readonly<Record<TextKey, string>> = en;
