// The node's session-event stream, read off the page's main thread: the
// socket, the parsing and the text of each event are done here, and the page
// gets the events in batches, at most twenty messages a second. A long run
// sends its events one socket message each; handled on the main thread,
// their sheer number kept it busy. A batch holds at most MAX_BATCH events:
// when the page falls behind (a slow or busy machine) the backlog arrives
// as more batches, each still a few milliseconds of the page's time, not as
// one long task.

import { eventText } from "../state/workbench";
import { type SessionEvent, toUnixSeconds } from "./client";

export type StreamCommand = { type: "open"; url: string; protocols: string[]; id: number; timeoutMs: number } | { type: "close" };
export type StreamReport =
  | { type: "state"; open: boolean; error?: string }
  | { type: "events"; events: (SessionEvent & { text: string | null })[] };

const post = (m: StreamReport) => (self as unknown as Worker).postMessage(m);

let ws: WebSocket | null = null;
let closed = false;
let queue: (SessionEvent & { text: string | null })[] = [];
let flushTimer: ReturnType<typeof setTimeout> | undefined;
const MAX_BATCH = 500;

function flush() {
  flushTimer = undefined;
  if (!queue.length) return;
  const events = queue;
  queue = [];
  post({ type: "events", events });
}

self.onmessage = (m: MessageEvent<StreamCommand>) => {
  const c = m.data;
  if (c.type === "close") {
    closed = true;
    flush();
    if (ws && (ws.readyState === 0 || ws.readyState === 1)) ws.close();
    return;
  }
  const timer = setTimeout(() => {
    if (!closed) post({ type: "state", open: false, error: `session.subscribe timed out after ${Math.round(c.timeoutMs / 1000)} s` });
  }, c.timeoutMs);
  ws = new WebSocket(c.url, c.protocols);
  ws.onopen = () => ws?.send(JSON.stringify({ jsonrpc: "2.0", id: c.id, method: "session.subscribe", params: {} }));
  ws.onmessage = (e: MessageEvent) => {
    if (closed || typeof e.data !== "string") return;
    let v: { id?: unknown; method?: string; params?: SessionEvent; error?: { message?: string } };
    try {
      v = JSON.parse(e.data);
    } catch {
      return;
    }
    if (v.id === c.id) {
      clearTimeout(timer);
      post({ type: "state", open: !v.error, error: v.error ? v.error.message || "Sidecar RPC error" : undefined });
      return;
    }
    if (v.method === "session.event" && v.params && typeof v.params === "object") {
      const ev = { ...v.params, created_at: toUnixSeconds(Number(v.params.created_at) || 0) };
      // The text is all the page shows of an event; the rest stays here.
      queue.push({ seq: ev.seq, session_id: ev.session_id, kind: ev.kind, created_at: ev.created_at, payload: null, text: eventText(ev) });
      if (queue.length >= MAX_BATCH) flush();
      else if (flushTimer === undefined) flushTimer = setTimeout(flush, 50);
    }
  };
  ws.onerror = () => {
    if (!closed) post({ type: "state", open: false, error: "Sidecar event stream error" });
  };
  ws.onclose = () => {
    clearTimeout(timer);
    flush();
    if (!closed) post({ type: "state", open: false, error: "Sidecar event stream closed" });
  };
};
