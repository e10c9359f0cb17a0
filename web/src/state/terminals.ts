// The terminal tab's state and its traffic with the node's terminals: the
// tabs (each a terminal on the node, or a local preview tab without one),
// the read-only notice's rate limit, the size rule, and the stream that
// carries keystrokes to a terminal and its output back.
//
// The node pushes no terminal output: it keeps the newest 256 KiB in a ring
// and hands each reader what is new to it on pty.data. The stream below
// keeps exactly one pty.data in flight per terminal (so output arrives in
// order), sends the keys typed meanwhile with the next one, waits for the
// widget to take each chunk before asking again (a busy terminal cannot
// flood the page), and polls less often while the terminal is quiet.

export interface TerminalTab {
  id: string; // the page's own id
  nodeId: string | null; // the node's terminal id; null for a local tab
  title: string;
  cols: number;
  rows: number;
  // Human takeover: the operator types here. Off: the tab is read-only
  // (bot control) and keys are dropped with a notice.
  humanTakeover: boolean;
  // Why the terminal is gone (its command ended and the node removed it,
  // or the node refused it), or null while it runs.
  ended: string | null;
}

export interface TerminalsState {
  tabs: TerminalTab[];
  active: string;
  opened: number; // tabs opened so far, for their numbers
}

export type TerminalsAction =
  | { type: "added"; tab: TerminalTab }
  | { type: "activated"; id: string }
  | { type: "closed"; id: string }
  | { type: "takeover"; id: string }
  | { type: "resized"; id: string; cols: number; rows: number }
  | { type: "ended"; id: string; reason: string };

export const DEFAULT_COLS = 80;
export const DEFAULT_ROWS = 18;
export const MAX_SIZE = 512;
// The node's output ring (its capacity in bytes): an answer that carries a
// whole ring means the reader fell behind and the oldest bytes were skipped.
export const NODE_RING_BYTES = 262144;
export const NOTICE_GAP_MS = 2000;

export const EMPTY_TERMINALS: TerminalsState = { tabs: [], active: "", opened: 0 };

export function terminalsReducer(s: TerminalsState, a: TerminalsAction): TerminalsState {
  switch (a.type) {
    case "added":
      return { tabs: [...s.tabs, a.tab], active: a.tab.id, opened: s.opened + 1 };
    case "activated":
      return s.tabs.some((t) => t.id === a.id) ? { ...s, active: a.id } : s;
    case "closed": {
      const tabs = s.tabs.filter((t) => t.id !== a.id);
      if (tabs.length === s.tabs.length) return s;
      return { ...s, tabs, active: s.active === a.id ? (tabs[0]?.id ?? "") : s.active };
    }
    case "takeover":
      return { ...s, tabs: s.tabs.map((t) => (t.id === a.id ? { ...t, humanTakeover: !t.humanTakeover } : t)) };
    case "resized":
      return {
        ...s,
        tabs: s.tabs.map((t) => (t.id === a.id && (t.cols !== a.cols || t.rows !== a.rows) ? { ...t, cols: a.cols, rows: a.rows } : t)),
      };
    case "ended":
      return { ...s, tabs: s.tabs.map((t) => (t.id === a.id && t.ended === null ? { ...t, ended: a.reason } : t)) };
  }
}

// A new tab's record: number n, the size the widget reports (the defaults
// when it reports none), human takeover on.
export function newTab(n: number, nodeId: string | null, cols?: number, rows?: number, now = Date.now()): TerminalTab {
  return {
    id: `pty-${now}-${n}`,
    nodeId,
    title: `tab-${n}`,
    cols: validSize(cols) ? cols : DEFAULT_COLS,
    rows: validSize(rows) ? rows : DEFAULT_ROWS,
    humanTakeover: true,
    ended: null,
  };
}

export function validSize(n: number | undefined): n is number {
  return typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= MAX_SIZE;
}

// The pty.resize to send after a fit, or null: only for a terminal on the
// node that still runs, with a size the node takes, and only when it
// changed.
export function resizeRequest(tab: TerminalTab | undefined, cols: number, rows: number, sent?: { cols: number; rows: number }): { id: string; cols: number; rows: number } | null {
  if (!tab || tab.nodeId === null || tab.ended !== null) return null;
  if (!validSize(cols) || !validSize(rows)) return null;
  if (sent && sent.cols === cols && sent.rows === rows) return null;
  return { id: tab.nodeId, cols, rows };
}

// A tab's sizes on their way to the node: the last one sent, the one the
// widget has now, and whether a pty.resize is on its way. One at a time, so
// the node ends at the latest size: two calls in flight may reach it in
// either order.
export interface ResizeState {
  sent?: { cols: number; rows: number };
  wanted?: { cols: number; rows: number };
  resizing?: boolean;
}

// The pty.resize to send now, marked as on its way; null when the node has
// the wanted size or a resize is on its way (whose answer, once resizing is
// cleared, takes the size wanted meanwhile).
export function takeResize(tab: TerminalTab | undefined, st: ResizeState): { id: string; cols: number; rows: number } | null {
  if (st.resizing || !st.wanted) return null;
  const req = resizeRequest(tab, st.wanted.cols, st.wanted.rows, st.sent);
  if (!req) return null;
  st.sent = { cols: req.cols, rows: req.rows };
  st.resizing = true;
  return req;
}

// The read-only notice is written at most once per NOTICE_GAP_MS; returns
// whether to write it now and the time to remember.
export function noticeDue(last: number | null, now: number): { show: boolean; last: number | null } {
  if (last !== null && now - last < NOTICE_GAP_MS) return { show: false, last };
  return { show: true, last: now };
}

// The command the node starts for a terminal: the user's login shell from
// the node's environment, interactive.
export const SHELL_ARGV = ["/bin/sh", "-c", 'exec "${SHELL:-/bin/sh}" -i'];

// Standard padded Base64 of the text's UTF-8 bytes ("é" -> "w6k=").
export function encodeInput(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// The bytes of a Base64 text; an invalid text gives no bytes.
export function decodeOutput(b64: string): Uint8Array {
  let bin: string;
  try {
    bin = atob(b64);
  } catch {
    return new Uint8Array(0);
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Terminal text without its control sequences (colours, cursor moves,
// titles) and carriage returns, for the plain view used when the widget
// cannot start.
export function stripAnsi(text: string): string {
  return text
    .replace(/\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)/g, "")
    .replace(/\u001b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\u001b[@-Z\\-_]/g, "")
    .replace(/\r(?!\n)/g, "")
    .replace(/\r\n/g, "\n");
}

// Poll intervals: at once while output flows; after input or output,
// quickly, then less often the longer the terminal stays quiet.
const QUIET_STEPS_MS = [8, 16, 32, 64, 125, 250];
const HIDDEN_POLL_MS = 1000;

export function pollDelay(quietPolls: number, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  return QUIET_STEPS_MS[Math.min(quietPolls, QUIET_STEPS_MS.length - 1)];
}

// What a pty.data call came to, as the stream needs it.
export interface DataOutcome {
  live: boolean;
  result?: { data?: unknown; dropped?: unknown };
  error?: string;
}

export interface StreamSink {
  // Writes bytes to the widget and calls done once it has taken them.
  write(bytes: Uint8Array, done: () => void): void;
  // The reader fell behind the node's ring: older output was skipped.
  skipped(): void;
  // The node refused input or output; the stream goes on.
  error(text: string): void;
  // The terminal is gone (closed, reaped, or the node refused it for good).
  ended(reason: string): void;
}

export interface StreamOptions {
  call: (data: string) => Promise<DataOutcome>;
  sink: StreamSink;
  hidden?: () => boolean;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

// Errors after which the terminal is gone for good.
const GONE = /pty not found|pty: closed/;

export class PtyStream {
  private pending = "";
  private inFlight = false;
  private stopped = false;
  private quiet = 0;
  private timer: unknown = null;
  private failures = 0;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (t: unknown) => void;

  constructor(private readonly o: StreamOptions) {
    this.setTimer = o.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = o.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
  }

  start(): void {
    this.schedule(0);
  }

  // Queues text for the terminal; it goes with the next pty.data.
  send(text: string): void {
    if (this.stopped || text === "") return;
    this.pending += text;
    this.quiet = 0;
    if (!this.inFlight) this.schedule(0);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  get running(): boolean {
    return !this.stopped;
  }

  private schedule(ms: number): void {
    if (this.stopped) return;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.poll();
    }, ms);
  }

  private async poll(): Promise<void> {
    if (this.stopped || this.inFlight) return;
    this.inFlight = true;
    const input = this.pending;
    this.pending = "";
    const o = await this.o.call(input === "" ? "" : encodeInput(input));
    if (this.stopped) return;
    if (o.error !== undefined || !o.live || !o.result) {
      this.inFlight = false;
      const text = o.error ?? "node unreachable";
      if (GONE.test(text)) {
        this.stop();
        this.o.sink.ended(text);
        return;
      }
      // One line per run of failures: the node may be restarting, and is
      // asked again, less and less often.
      if (this.failures === 0) this.o.sink.error(text);
      this.failures++;
      if (this.failures >= 20) {
        this.stop();
        this.o.sink.ended(text);
        return;
      }
      this.schedule(Math.min(250 * this.failures, 2000));
      return;
    }
    this.failures = 0;
    const bytes = decodeOutput(typeof o.result.data === "string" ? o.result.data : "");
    if (bytes.length === 0) {
      this.inFlight = false;
      // Keys just sent: their echo is on its way, so ask again at once.
      if (input !== "" || this.pending !== "") {
        this.schedule(0);
        return;
      }
      this.quiet++;
      this.schedule(pollDelay(this.quiet - 1, this.o.hidden?.() ?? false));
      return;
    }
    this.quiet = 0;
    if (bytes.length >= NODE_RING_BYTES) this.o.sink.skipped();
    this.o.sink.write(bytes, () => {
      this.inFlight = false;
      this.schedule(0);
    });
  }
}
