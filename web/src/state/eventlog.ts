// The transcript of every session: the node's events and the operator's own
// prompts, one ordered list per session. Adding is constant time (a long run
// sends its events one by one, and a copy per event would grow with the
// run); the view reads a session's list as it is and learns of changes
// through the version number.

import type { SessionEvent, StreamedEvent } from "../desktop/client";
import { eventText, isOperator } from "./workbench";

export interface TranscriptItem {
  // Unique within the session: "e<seq>" for node events, "p<n>" for prompts.
  key: string;
  // Where the item sits: a node event's seq; a prompt sits after the node
  // event that was last when it was sent (that seq plus a fraction).
  order: number;
  kind: string;
  text: string;
  operator: boolean;
  created_at: number;
}

interface SessionLog {
  items: TranscriptItem[];
  seen: Set<number>;
  lastSeq: number;
  // Whether the stored history was read from the node.
  historyLoaded: boolean;
}

export class EventLog {
  private readonly sessions = new Map<string, SessionLog>();
  private prompts = 0;
  // Counts every change; the view re-renders when it moves.
  version = 0;
  // Node events received, shown or not.
  received = 0;
  private shown = 0;
  private readonly listeners = new Set<() => void>();

  // For useSyncExternalStore: the view re-renders on notify only, so many
  // additions cost one render.
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  snapshot = (): number => this.shown;

  // Tells the views what changed since the last notice.
  notify(): void {
    if (this.shown === this.version) return;
    this.shown = this.version;
    for (const l of [...this.listeners]) l();
  }

  private log(sessionId: string): SessionLog {
    let l = this.sessions.get(sessionId);
    if (!l) {
      l = { items: [], seen: new Set(), lastSeq: 0, historyLoaded: false };
      this.sessions.set(sessionId, l);
    }
    return l;
  }

  // Adds a node event once (a reconnect or a history read may repeat it).
  // True when the event was new.
  add(ev: StreamedEvent): boolean {
    if (isOperator(ev)) {
      this.addPrompt(ev.session_id, textOf(ev), ev.created_at);
      return true;
    }
    const l = this.log(ev.session_id);
    if (l.seen.has(ev.seq)) return false;
    l.seen.add(ev.seq);
    this.received++;
    if (ev.seq > l.lastSeq) l.lastSeq = ev.seq;
    const text = ev.text !== undefined ? ev.text : eventText(ev);
    if (text === null || text === "") return true;
    const item: TranscriptItem = {
      key: `e${ev.seq}`, order: ev.seq, kind: ev.kind, text, operator: false, created_at: ev.created_at,
    };
    insertOrdered(l.items, item);
    this.version++;
    return true;
  }

  // The operator's prompt, placed after everything the session shows now.
  addPrompt(sessionId: string, text: string, createdAt: number): void {
    const l = this.log(sessionId);
    const last = l.items.length ? l.items[l.items.length - 1].order : 0;
    this.prompts++;
    l.items.push({
      key: `p${this.prompts}`, order: last + 0.001, kind: "prompt", text, operator: true, created_at: createdAt,
    });
    this.version++;
  }

  // Moves the prompts of one session to another (the node chose the
  // session a prompt started).
  movePrompts(from: string, to: string): void {
    const src = this.sessions.get(from);
    if (!src || from === to) return;
    const moving = src.items.filter((i) => i.operator);
    if (!moving.length) return;
    src.items = src.items.filter((i) => !i.operator);
    const dst = this.log(to);
    for (const p of moving) insertOrdered(dst.items, p);
    this.version++;
  }

  items(sessionId: string): readonly TranscriptItem[] {
    return this.sessions.get(sessionId)?.items ?? EMPTY;
  }

  // The highest node seq held for the session (0 for none): the point a
  // catch-up reads after.
  lastSeq(sessionId: string): number {
    return this.sessions.get(sessionId)?.lastSeq ?? 0;
  }

  historyLoaded(sessionId: string): boolean {
    return this.sessions.get(sessionId)?.historyLoaded ?? false;
  }

  markHistoryLoaded(sessionId: string): void {
    this.log(sessionId).historyLoaded = true;
  }
}

const EMPTY: readonly TranscriptItem[] = Object.freeze([]);

function textOf(ev: SessionEvent): string {
  const t = (ev.payload as { text?: unknown } | null)?.text;
  return typeof t === "string" ? t : "";
}

// Appends in constant time when the item is the newest (the usual case);
// history read later is put in its place.
function insertOrdered(items: TranscriptItem[], item: TranscriptItem): void {
  if (!items.length || items[items.length - 1].order <= item.order) {
    items.push(item);
    return;
  }
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].order <= item.order) lo = mid + 1;
    else hi = mid;
  }
  items.splice(lo, 0, item);
}
