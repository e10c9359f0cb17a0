// The workbench's data and the pure steps that change it. The view holds
// the state; everything decided about it lives here so it can be tested
// without a browser.

import type { RpcOutcome, SessionEvent } from "../desktop/client";

export interface Bot {
  id: string;
  name: string;
  initials: string;
  role: string;
  status: "running" | "online";
}

export const BOTS: Bot[] = [
  { id: "bot-nimb", name: "Nimb-UI-Bot", initials: "VU", role: "Precision UI & Quib Tokens", status: "running" },
  { id: "bot-core", name: "Sidecar-Core-Bot", initials: "SG", role: "Core Runtime & Mesh E2EE", status: "running" },
  { id: "bot-qa", name: "Audit-QA-Bot", initials: "AQ", role: "WCAG AA & Security Gate", status: "online" },
];

export const SQUADS = [
  { id: "squad-release", name: "Release Squad", bots: 3, cards: 5 },
  { id: "squad-triage", name: "Connector Triage", bots: 2, cards: 2 },
];

export type { DiscoveredTool, HitlItem, NativeSession, NodeCard, Project, Session, Worktree } from "../desktop/node";
import type { DiscoveredTool, HitlItem, NativeSession, NodeCard, Project, Session, Worktree } from "../desktop/node";

export const LANES = ["inbox", "active", "waiting", "review", "done"] as const;
export type Lane = (typeof LANES)[number];

// A board entry: a node card, or a pending approval item shown in the
// waiting lane (hitlRequired). Approvals answer the item's id.
export interface BoardCard {
  id: string;
  title: string;
  botName: string;
  lane: Lane;
  source: string;
  hitlRequired: boolean;
}

export interface ChatMessage {
  id: string;
  sender: "bot" | "operator";
  author: string;
  body: string;
  timestamp: string;
}

// ---- demo data: shown only when the page runs without the desktop shell ----

export const DEMO = {
  projects: [
    { id: "proj-demo-shop", name: "shop", root_path: "/Users/demo/code/shop", default_branch: "main", created_at: 0, updated_at: 0 },
    { id: "proj-demo-site", name: "site", root_path: "/Users/demo/code/site", default_branch: "main", created_at: 0, updated_at: 0 },
  ] as Project[],
  worktrees: [
    { path: ".", branch: "dev" },
    { path: ".worktrees/cart-rounding", branch: "fix/cart-rounding" },
    { path: ".worktrees/checkout-ui", branch: "feat/checkout-ui" },
  ] as Worktree[],
  sessions: [
    {
      id: "sess-demo-1", project_id: "proj-demo-shop", worktree_path: ".", bot_id: "bot-nimb", agent_kind: "claude",
      account_slot_id: "slot-primary", title: "Nimb-UI-Bot · dev", status: "running", cost_cents: 4, imported_from: "",
      created_at: 1765800000, updated_at: 1765800000,
    },
  ] as Session[],
  tools: [
    { name: "claude", provider: "anthropic", installed: true, version: "2.0.1", config_dir_exists: true },
    { name: "codex", provider: "openai", installed: true, version: "0.46.0", config_dir_exists: true },
    { name: "gemini", provider: "google", installed: false, version: "", config_dir_exists: false },
    { name: "aider", provider: "aider", installed: false, version: "", config_dir_exists: false },
  ] as DiscoveredTool[],
  nativeSessions: [
    { source: "claude", native_id: "c0ffee01", rel_path: "projects/shop/c0ffee01.jsonl", title: "Cart rounding fix", message_count: 42 },
    { source: "codex", native_id: "beef0002", rel_path: "sessions/2026/12/beef0002.jsonl", title: "Checkout layout", message_count: 17 },
  ] as NativeSession[],
  events: [
    { seq: 1, session_id: "sess-demo-1", kind: "thinking", payload: { text: "Reading cart/total.go" }, created_at: 1765800001 },
    { seq: 2, session_id: "sess-demo-1", kind: "tool_call", payload: { name: "read_file", args: { path: "cart/total.go" } }, created_at: 1765800002 },
    { seq: 3, session_id: "sess-demo-1", kind: "tool_result", payload: { name: "read_file", output: "func Total(...) int64 { ... }" }, created_at: 1765800003 },
    { seq: 4, session_id: "sess-demo-1", kind: "thinking", payload: { text: "The total is truncated; it should round half up." }, created_at: 1765800004 },
    { seq: 5, session_id: "sess-demo-1", kind: "account_failover", payload: { from_slot: "slot-primary", to_slot: "slot-backup" }, created_at: 1765800005 },
  ] as SessionEvent[],
  cards: [
    { id: "card-1", title: "Audit color tokens", botName: "Nimb-UI-Bot", lane: "inbox", source: "Telegram", hitlRequired: false },
    { id: "card-2", title: "Mesh handshake retry", botName: "Sidecar-Core-Bot", lane: "active", source: "GitHub", hitlRequired: false },
    { id: "card-3", title: "Run `rm -rf build/`?", botName: "Sidecar-Core-Bot", lane: "waiting", source: "Agent", hitlRequired: true },
    { id: "card-4", title: "Contrast fixes", botName: "Audit-QA-Bot", lane: "review", source: "Linear", hitlRequired: false },
    { id: "card-5", title: "Release notes", botName: "Audit-QA-Bot", lane: "done", source: "Slack", hitlRequired: false },
  ] as BoardCard[],
  costCents: 4,
};

// ---- start-up ----

export interface Lists {
  projects: Project[];
  worktrees: Worktree[];
  sessions: Session[];
  tools: DiscoveredTool[];
  nativeSessions: NativeSession[];
}

export interface StartupResult extends Lists {
  errors: string[];
}

// Applies the five start-up answers together. With a node every list is
// the node's (possibly empty); a failed answer leaves that list empty and
// names its error, so the operator sees what is missing rather than demo
// records that requests would later target.
export function applyStartup(
  outcomes: [RpcOutcome, RpcOutcome, RpcOutcome, RpcOutcome, RpcOutcome],
): StartupResult {
  const names = ["workspace.projects.list", "worktree.list", "session.list", "cli.discover", "session.discover_native"];
  const errors: string[] = [];
  const list = <T,>(i: number): T[] => {
    const o = outcomes[i];
    if (o.error) {
      errors.push(`${names[i]}: ${o.error}`);
      return [];
    }
    if (!o.live) {
      errors.push(`${names[i]}: node not reachable`);
      return [];
    }
    if (o.result === null || o.result === undefined) return [];
    if (!Array.isArray(o.result)) {
      errors.push(`${names[i]}: unexpected reply`);
      return [];
    }
    return o.result as T[];
  };
  return {
    projects: list<Project>(0),
    worktrees: list<Worktree>(1),
    sessions: list<Session>(2).map(normaliseSession),
    tools: list<DiscoveredTool>(3),
    nativeSessions: list<NativeSession>(4),
    errors,
  };
}

// Node records carry Unix milliseconds; the page keeps seconds.
export function normaliseSession(s: Session): Session {
  const sec = (t: number) => (t > 1e11 ? Math.floor(t / 1000) : t);
  return { ...s, created_at: sec(s.created_at ?? 0), updated_at: sec(s.updated_at ?? 0) };
}

// ---- board ----

export function botName(id: string): string {
  return BOTS.find((b) => b.id === id)?.name ?? id;
}

function asLane(l: string): Lane {
  return (LANES as readonly string[]).includes(l) ? (l as Lane) : "inbox";
}

// The board from the node: its cards, with every pending approval item
// waiting for the operator.
export function boardFromNode(cards: NodeCard[], items: HitlItem[], sessions: Session[]): BoardCard[] {
  const botOf = (sid: string) => botName(sessions.find((s) => s.id === sid)?.bot_id ?? "") || "Agent";
  const waiting: BoardCard[] = items
    .filter((h) => h.status === "pending")
    .map((h) => ({
      id: h.id,
      title: h.title || h.summary || h.kind,
      botName: botOf(h.session_id),
      lane: "waiting",
      source: `${h.kind} · ${h.risk_level}`,
      hitlRequired: true,
    }));
  return [
    ...waiting,
    ...cards.map((c) => ({
      id: c.id,
      title: c.title,
      botName: c.bot_id ? botName(c.bot_id) : botOf(c.session_id),
      lane: asLane(c.lane),
      source: c.body ? c.body.slice(0, 40) : "Board",
      hitlRequired: false,
    })),
  ];
}

export function nextLane(l: Lane): Lane {
  const i = LANES.indexOf(l);
  return LANES[Math.min(i + 1, LANES.length - 1)];
}

export function canAdvance(c: BoardCard): boolean {
  return !c.hitlRequired && c.lane !== "done";
}

// The card after an answered approval: approved goes to review, rejected
// back to the inbox. Applied only once the node confirmed the answer.
export function afterDecision(cards: BoardCard[], id: string, approved: boolean): BoardCard[] {
  return cards.map((c) => (c.id === id ? { ...c, hitlRequired: false, lane: approved ? "review" : "inbox" } : c));
}

export function moveCard(cards: BoardCard[], id: string, lane: Lane): BoardCard[] {
  return cards.map((c) => (c.id === id ? { ...c, lane } : c));
}

// Whether a scroll button may act: more than 4 px left to scroll that way.
export function scrollable(left: number, clientWidth: number, scrollWidth: number): { back: boolean; forward: boolean } {
  return { back: left > 4, forward: scrollWidth - clientWidth - left > 4 };
}
export const BOARD_SCROLL_STEP = 268;

// ---- chat ----

export function hhmm(d: Date): string {
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function formatCost(cents: number): string {
  return "$" + (cents / 100).toFixed(2);
}

// The prompt as it is sent: trimmed; null when nothing is left.
export function promptText(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

// The event for the operator's own prompt, numbered after the last one.
export function operatorEvent(events: SessionEvent[], sessionId: string, text: string, nowSec: number): SessionEvent {
  return {
    seq: events.length + 1,
    session_id: sessionId,
    kind: "text_delta",
    payload: { role: "operator", text },
    created_at: nowSec,
  };
}

// Adds an event from the node, once: a reconnect may replay some.
export function addEvent(events: SessionEvent[], ev: SessionEvent): SessionEvent[] {
  if (events.some((e) => e.session_id === ev.session_id && e.seq === ev.seq && !isOperator(e))) return events;
  return [...events, ev];
}

export function isOperator(ev: SessionEvent): boolean {
  return (ev.payload as { role?: string } | null)?.role === "operator";
}

// The text of an event worth showing in the stream; null hides it.
export function eventText(ev: SessionEvent): string | null {
  const p = (ev.payload ?? {}) as Record<string, unknown>;
  const str = (v: unknown) => (typeof v === "string" ? v : v === undefined ? "" : JSON.stringify(v));
  switch (ev.kind) {
    case "text_delta":
      return typeof p.text === "string" ? p.text : null;
    case "thinking":
      return thinkingText(p);
    case "tool_call":
      return `${str(p.name)} ${str(p.args ?? p.input ?? "")}`.trim();
    case "tool_result":
      return `${str(p.name)} ${str(p.output ?? p.content ?? "")}`.trim();
    case "account_failover":
      return `${str(p.from_slot)} → ${str(p.to_slot)}`;
    case "hitl_request":
      return str(p.title || p.summary);
    case "done":
      return typeof p.text === "string" ? p.text : "";
    case "error":
      return str(p.message ?? p.error ?? p);
    default:
      return null;
  }
}

// A thinking event's words. The node files here what a tool says that is no
// answer text: its reasoning, the tools an assistant message calls, its own
// status lines. Reasoning and tool calls are shown; status lines and shapes
// not known here are not (never the raw record).
function thinkingText(p: Record<string, unknown>): string | null {
  if (typeof p.text === "string") return p.text;
  if (typeof p.thinking === "string") return p.thinking;
  const content = (p.message as { content?: unknown } | undefined)?.content;
  if (!Array.isArray(content)) return null;
  const parts: string[] = [];
  for (const c of content as Record<string, unknown>[]) {
    if (c?.type === "thinking" && typeof c.thinking === "string") parts.push(c.thinking);
    else if (c?.type === "tool_use" && typeof c.name === "string") {
      parts.push(`${c.name} ${c.input === undefined ? "" : JSON.stringify(c.input)}`.trim());
    }
  }
  return parts.length ? parts.join("\n") : null;
}

export function newSessionTitle(bot: Bot, wt: Worktree | undefined): string {
  return `${bot.name} · ${wt?.branch ?? "dev"}`;
}

// Puts s first, replacing any session with the same id.
export function putFirst(list: Session[], s: Session): Session[] {
  return [s, ...list.filter((x) => x.id !== s.id)];
}
