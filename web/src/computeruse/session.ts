// The computer-use session as the page keeps it: the accessibility tree of
// the frontmost window (the semantic track), the steps of the session with
// their screen summaries (the visual track), which mutating steps wait for
// the operator, and the two stops: a human takeover on a sensitive screen
// and the emergency stop. Every change is a pure function that returns a
// new session; the workbench holds the current one.

import type {
  AccessibilitySnapshot, ComputerAction, ExecuteActionResult, ScreenFrameSnapshot, TakeoverCategory, TakeoverTrigger,
} from "../desktop/client";

export const HITL_TAKEOVER = "hitl.KindTakeover";

export type SessionStatus = "awaiting_approval" | "running" | "takeover_required" | "emergency_stopped";
export type Track = "semantic" | "visual";
// The page's kinds of sensitive screen; keychain and unidentified come only
// from a trigger of the shell, which names its category.
export type TakeoverKind = "captcha" | "payment" | "2fa" | "login" | "keychain" | "unidentified";
export type ExecPolicy = "auto_read" | "pending" | "approved" | "denied";

export interface TreeNode {
  id: string;
  source: "AXUIElement" | "CDP" | "UIA";
  role: string;
  name: string;
  bounds: string;
  interactive: boolean;
}

// What became of an approved step's input. Only "executed" means the
// shell sent it.
export type Execution =
  | { state: "running" }
  | { state: "executed"; detail: string }
  | { state: "failed"; error: string }
  | { state: "takeover"; reason: string };

export interface Step {
  id: string;
  timestampMs: number;
  track: Track;
  action: string;
  target: string;
  mutating: boolean;
  execpolicy: ExecPolicy;
  sensitiveScreen: TakeoverKind | "none";
  hitlKind?: string;
  frameSummary: string;
  cursor: { x: number; y: number };
  // "builtin": a step of the built-in session, never executed; "page": a
  // step the page recorded itself (a takeover); "agent": a step an agent
  // asked for, the only kind whose approval sends input.
  origin: "builtin" | "page" | "agent";
  execution?: Execution;
}

export interface ComputerUseSession {
  status: SessionStatus;
  activeTrack: Track;
  hitlKind: string | null;
  takeoverReason: TakeoverKind | "none";
  emergencyStopped: boolean;
  emergencyReason: string | null;
  selectedFrameIndex: number;
  semanticTree: TreeNode[];
  steps: Step[];
}

// ---- built-in session ----

export const DEMO_TREE: TreeNode[] = [
  { id: "ax-0", source: "AXUIElement", role: "AXWindow", name: "Orders · Shop Admin", bounds: "0, 25, 1440, 875", interactive: false },
  { id: "ax-1", source: "AXUIElement", role: "AXGroup", name: "Main navigation", bounds: "0, 77, 240, 823", interactive: false },
  { id: "ax-2", source: "AXUIElement", role: "AXButton", name: "Export CSV", bounds: "1168, 74, 96, 34", interactive: true },
  { id: "ax-3", source: "AXUIElement", role: "AXSheet", name: "Export options", bounds: "520, 300, 400, 260", interactive: false },
];

export const DEMO_STEPS: Step[] = [
  {
    id: "cu-step-1", timestampMs: 420, track: "semantic", action: "ax.read_tree", target: "AXWindow 'Orders · Shop Admin'",
    mutating: false, execpolicy: "auto_read", sensitiveScreen: "none", frameSummary: "Read 4 accessibility nodes of the frontmost window",
    cursor: { x: 720, y: 450 }, origin: "builtin",
  },
  {
    id: "cu-step-2", timestampMs: 1280, track: "semantic", action: "click", target: "AXButton 'Export CSV'",
    mutating: true, execpolicy: "pending", sensitiveScreen: "none", frameSummary: "Cursor over the Export CSV button, awaiting approval",
    cursor: { x: 1216, y: 91 }, origin: "builtin",
  },
  {
    id: "cu-step-3", timestampMs: 2150, track: "visual", action: "screen.read_frame", target: "Export options sheet",
    mutating: false, execpolicy: "auto_read", sensitiveScreen: "none", frameSummary: "Frame shows the export options sheet",
    cursor: { x: 720, y: 430 }, origin: "builtin",
  },
];

export function initialSession(): ComputerUseSession {
  return {
    status: "awaiting_approval",
    activeTrack: "semantic",
    hitlKind: null,
    takeoverReason: "none",
    emergencyStopped: false,
    emergencyReason: null,
    selectedFrameIndex: 1,
    semanticTree: DEMO_TREE.map((n) => ({ ...n })),
    steps: DEMO_STEPS.map((s) => ({ ...s, cursor: { ...s.cursor } })),
  };
}

export const SAMPLE_CAPTCHA_TEXT = "Security check: verify you are human (reCAPTCHA) before continuing to the dashboard";
export const SAMPLE_PAYMENT_TEXT = "Checkout: enter your credit card number and CVV, then pay now (billing confirmation)";
export const UNIDENTIFIED_WINDOW_TEXT = "Unidentified OS window — human takeover required";

// ---- sensitive screens ----

// Tested in this order, each term as a whole word in any case.
export const SENSITIVE_TERMS: readonly (readonly [TakeoverKind, readonly string[]])[] = [
  ["captcha", ["captcha", "recaptcha", "hcaptcha", "turnstile", "verify you are human", "prove you are human"]],
  ["payment", ["checkout", "credit card", "card number", "cvv", "stripe", "paypal", "pay now", "billing confirmation"]],
  ["2fa", ["2fa", "two-factor", "one-time code", "authenticator", "otp", "mfa verification"]],
  ["login", ["sign in", "log in", "password", "sso login", "oauth consent"]],
];

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const TERM_PATTERNS: readonly (readonly [TakeoverKind, RegExp])[] = SENSITIVE_TERMS.map(([kind, terms]) => [
  kind,
  // A word boundary is anything but a letter or a digit, in any script.
  new RegExp(`(?<![\\p{L}\\p{N}])(?:${terms.map(escapeRegExp).join("|")})(?![\\p{L}\\p{N}])`, "iu"),
]);

// The first kind of sensitive screen the text names, or null.
export function sensitiveKind(text: string): TakeoverKind | null {
  for (const [kind, re] of TERM_PATTERNS) if (re.test(text)) return kind;
  return null;
}

// The shell's category of a trigger as the page's kind.
export function kindOfCategory(c: TakeoverCategory | string): TakeoverKind | null {
  switch (c) {
    case "captcha":
      return "captcha";
    case "payment":
      return "payment";
    case "two_factor":
      return "2fa";
    case "login":
      return "login";
    case "keychain":
      return "keychain";
    case "unidentified_window":
      return "unidentified";
    default:
      return null;
  }
}

// ---- transitions ----

const anyPending = (steps: Step[]) => steps.some((s) => s.mutating && s.execpolicy === "pending");

// The status the session's steps and takeover call for when no emergency
// stop is in force.
function settledStatus(hitlKind: string | null, steps: Step[]): SessionStatus {
  if (hitlKind === HITL_TAKEOVER) return "takeover_required";
  return anyPending(steps) ? "awaiting_approval" : "running";
}

// The operator's answer to a pending mutating step. Nothing changes during
// an emergency stop, and a step that was answered already keeps its
// answer (a second click cannot turn an approval into a denial, or send
// the same input twice).
export function setStepPolicy(s: ComputerUseSession, stepId: string, policy: "approved" | "denied"): ComputerUseSession {
  if (s.emergencyStopped) return s;
  const i = s.steps.findIndex((x) => x.id === stepId && x.mutating && x.execpolicy === "pending");
  if (i < 0) return s;
  const steps = s.steps.map((x, j) => (j === i ? { ...x, execpolicy: policy } : x));
  return { ...s, steps, status: settledStatus(s.hitlKind, steps) };
}

// A stop for the human operator on a sensitive screen. kind, when given,
// is what the shell recognised; otherwise the text decides ("captcha" when
// it names nothing). Recorded during an emergency stop too; the stop then
// stays the session's status until it is lifted.
export function takeover(s: ComputerUseSession, text: string, kind?: TakeoverKind | null): ComputerUseSession {
  const k = kind ?? sensitiveKind(text) ?? "captcha";
  const last = s.steps[s.steps.length - 1];
  const step: Step = {
    id: `cu-takeover-${s.steps.length + 1}`,
    timestampMs: last ? last.timestampMs + 640 : 2640,
    track: "visual",
    action: "human_takeover.pause",
    target: text,
    mutating: false,
    execpolicy: "denied",
    sensitiveScreen: k,
    hitlKind: HITL_TAKEOVER,
    frameSummary: `Paused for human operator (${k.toUpperCase()}) — zero bypass attempted`,
    cursor: { x: 640, y: 360 },
    origin: "page",
  };
  const steps = [...s.steps, step];
  return {
    ...s,
    steps,
    status: s.emergencyStopped ? "emergency_stopped" : "takeover_required",
    hitlKind: HITL_TAKEOVER,
    takeoverReason: k,
    selectedFrameIndex: steps.length - 1,
  };
}

// A takeover for a trigger of the shell: its reason, its category.
export function takeoverFor(s: ComputerUseSession, trigger: TakeoverTrigger, text = trigger.reason): ComputerUseSession {
  return takeover(s, text, kindOfCategory(trigger.category));
}

export function resumeAfterTakeover(s: ComputerUseSession): ComputerUseSession {
  if (s.emergencyStopped) return s;
  return { ...s, hitlKind: null, takeoverReason: "none", status: settledStatus(null, s.steps) };
}

export function emergencyStop(s: ComputerUseSession, reason: string): ComputerUseSession {
  return { ...s, status: "emergency_stopped", emergencyStopped: true, emergencyReason: reason };
}

export function emergencyResume(s: ComputerUseSession): ComputerUseSession {
  return { ...s, emergencyStopped: false, emergencyReason: null, status: settledStatus(s.hitlKind, s.steps) };
}

export function setTrack(s: ComputerUseSession, track: Track): ComputerUseSession {
  return s.activeTrack === track ? s : { ...s, activeTrack: track };
}

export function selectFrame(s: ComputerUseSession, index: number): ComputerUseSession {
  const i = Math.max(0, Math.min(Math.trunc(index) || 0, s.steps.length - 1));
  return { ...s, selectedFrameIndex: i };
}

// A mutating step an agent asks for, waiting for the operator.
export function proposeStep(
  s: ComputerUseSession,
  p: { id: string; action: string; target: string; cursor: { x: number; y: number }; frameSummary?: string; timestampMs?: number },
): ComputerUseSession {
  if (s.steps.some((x) => x.id === p.id)) return s;
  const last = s.steps[s.steps.length - 1];
  const step: Step = {
    id: p.id,
    timestampMs: p.timestampMs ?? (last ? last.timestampMs + 640 : 0),
    track: "semantic",
    action: p.action,
    target: p.target,
    mutating: true,
    execpolicy: "pending",
    sensitiveScreen: "none",
    frameSummary: p.frameSummary ?? "",
    cursor: { ...p.cursor },
    origin: "agent",
  };
  const steps = [...s.steps, step];
  return { ...s, steps, status: s.emergencyStopped ? "emergency_stopped" : settledStatus(s.hitlKind, steps) };
}

// Records what became of an approved step's input.
export function setExecution(s: ComputerUseSession, stepId: string, execution: Execution): ComputerUseSession {
  let hit = false;
  const steps = s.steps.map((x) => {
    if (x.id !== stepId || x.execpolicy !== "approved") return x;
    hit = true;
    return { ...x, execution };
  });
  return hit ? { ...s, steps } : s;
}

// ---- what the shell returns ----

const text = (v: unknown) => (typeof v === "string" ? v : "");

// A snapshot's nodes as tree nodes; sources other than CDP and UIA count
// as the accessibility interface of the OS.
export function treeFromSnapshot(snap: AccessibilitySnapshot): TreeNode[] {
  const nodes = Array.isArray(snap.nodes) ? snap.nodes : [];
  return nodes
    .filter((n) => n !== null && typeof n === "object")
    .map((n, i) => ({
      id: text(n.id) || `ax-${i}`,
      source: n.source === "CDP" || n.source === "UIA" ? n.source : "AXUIElement",
      role: text(n.role),
      name: text(n.name),
      bounds: text(n.bounds),
      interactive: n.interactive === true,
    }));
}

export function validTrigger(t: unknown): TakeoverTrigger | null {
  if (t === null || typeof t !== "object") return null;
  const o = t as Record<string, unknown>;
  return {
    hitl_kind: text(o.hitl_kind) || HITL_TAKEOVER,
    category: text(o.category) as TakeoverCategory,
    matched_signal: text(o.matched_signal),
    reason: text(o.reason),
  };
}

// The session after a probe: the semantic track with the new tree (the old
// one stays when the probe saw no nodes) and, when the shell found a
// sensitive screen, a takeover naming the window and the matched signal.
export function applySnapshot(s: ComputerUseSession, snap: AccessibilitySnapshot): ComputerUseSession {
  const tree = treeFromSnapshot(snap);
  let next: ComputerUseSession = { ...s, activeTrack: "semantic", semanticTree: tree.length > 0 ? tree : s.semanticTree };
  const trigger = validTrigger(snap.takeover_trigger);
  if (trigger) {
    const who = text(snap.window_title) || text(snap.focused_app);
    next = takeoverFor(next, trigger, `${who} (${trigger.matched_signal})`);
  }
  return next;
}

// The notice after a probe: application (else platform) · window (else the
// interface's name) (node count).
export function probeNotice(snap: AccessibilitySnapshot): string {
  const app = text(snap.focused_app) || text(snap.platform);
  const title = text(snap.window_title) || "AXUIElement";
  return `${app} · ${title} (${Array.isArray(snap.nodes) ? snap.nodes.length : 0})`;
}

export function frameNotice(f: ScreenFrameSnapshot): string {
  return `${text(f.mime_type)} · ${Math.round((Number(f.byte_len) || 0) / 1024)} KB`;
}

// The frame as an image source, or null: only an inline JPEG is shown, so a
// reply can never make the page load anything from elsewhere.
export function frameImage(f: ScreenFrameSnapshot): string | null {
  const uri = text(f.data_uri);
  return /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(uri) ? uri : null;
}

// ---- the approval flow ----

export const isBlank = (v: unknown) => text(v).trim() === "";

// The input an approved step sends: a left click at its cursor.
export function stepAction(step: Step): ComputerAction {
  return { kind: "click", x: step.cursor.x, y: step.cursor.y, button: "left" };
}

// What an execution result means for the step.
export function executionOf(r: ExecuteActionResult): Execution {
  const trigger = validTrigger(r.takeover_trigger);
  if (trigger) return { state: "takeover", reason: trigger.reason };
  if (r.executed === true && r.status === "executed") return { state: "executed", detail: text(r.detail) };
  return { state: "failed", error: text(r.detail) || text(r.status) };
}
