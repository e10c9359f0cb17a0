// The chat tab: the selected session's transcript (the node's events and the
// operator's prompts in time order), its cost, and the composer.

import { memo, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { Send } from "lucide-react";
import { t, useLanguage } from "../i18n";
import type { EventLog, TranscriptItem } from "../state/eventlog";
import { type ChatMessage, formatCost } from "../state/workbench";

// Every transcript row has this height: the list is drawn for the rows in
// view only, so a run of 100,000 events costs what a screenful does.
export const ROW_PX = 30;
const OVERSCAN = 6;

export function Chat(p: {
  botName: string;
  botStatus: string;
  costCents: number;
  running: boolean;
  streamOpen: boolean;
  sessionId: string;
  log: EventLog;
  welcome: ChatMessage;
  send: (text: string) => void;
}) {
  const [draft, setDraft] = useState("");
  const submit = () => {
    const text = draft;
    if (text.trim() === "") return;
    setDraft("");
    p.send(text);
  };
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="chat">
      <div className="flex items-center gap-2">
        <h2 className="font-semibold">
          {t("work.chatHeading")}: {p.botName}
        </h2>
        <span className="rounded-full bg-slate-100 px-2 py-0.5 text-xs">
          {p.running ? t("v2.stream.runningBadge") : `${t("nav.activeBotBadge")} · ${p.botStatus}`}
        </span>
        <div className="flex-1" />
        <span className="text-sm" data-testid="cost">
          {t("v2.stream.costLabel")}: {formatCost(p.costCents)}
        </span>
      </div>
      <p className="text-xs text-slate-600">{t("work.chatEmptyHint")}</p>
      <div className="mt-2 rounded-md bg-slate-50 p-2 text-sm">
        <span className="mr-2 text-xs text-slate-600">
          {p.welcome.timestamp} {p.welcome.author}
        </span>
        {p.welcome.body}
      </div>
      <Transcript key={p.sessionId} log={p.log} sessionId={p.sessionId} streamOpen={p.streamOpen} />
      <div className="mt-2 flex gap-2">
        <textarea
          rows={3}
          aria-label={t("nav.composerPlaceholder")}
          className="flex-1 rounded-md border border-slate-400 p-2 text-sm"
          placeholder={t("nav.composerPlaceholder")}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) submit();
          }}
        />
        <button className="flex items-center gap-1 self-end rounded-md bg-indigo-700 px-3 py-2 text-sm text-white" onClick={submit}>
          <Send size={14} /> {t("nav.sendToBotBtn")}
        </button>
      </div>
    </div>
  );
}

// The rows in view, and the newest line followed unless the operator has
// scrolled up to read. Only this list re-renders as events arrive (at most
// ten times a second), and a redraw touches only the rows that changed.
const Transcript = memo(function Transcript(p: { log: EventLog; sessionId: string; streamOpen: boolean }) {
  const version = useSyncExternalStore(p.log.subscribe, p.log.snapshot);
  useLanguage();
  const items = p.log.items(p.sessionId);
  const ref = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(400);
  const follow = useRef(true);
  const n = items.length;

  // The view's height from the layout the browser does anyway, not read
  // back (which would force a layout) on every redraw.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (el.clientHeight) setHeight(el.clientHeight);
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver((entries) => {
      const h = Math.round(entries[entries.length - 1].contentRect.height);
      if (h > 0) setHeight(h);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Following: the view is drawn at the end at once, and the scroll
  // position set to match (one layout, no second render). The position is
  // computed, not read back.
  const total = n * ROW_PX;
  const shownTop = follow.current ? Math.max(0, total - height) : top;
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && follow.current) el.scrollTop = total;
  }, [total, version, height]);

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < ROW_PX;
    setTop(el.scrollTop);
  };

  const first = Math.max(0, Math.floor(shownTop / ROW_PX) - OVERSCAN);
  const last = Math.min(n, Math.ceil((shownTop + height) / ROW_PX) + OVERSCAN);
  const rows = [];
  // Keyed by place in the view, not by item: as the view moves, the same
  // elements show new rows (new text, no new elements), and only the block
  // that holds them moves; a row whose item is unchanged is not rendered
  // again.
  for (let i = first; i < last; i++) rows.push(<Row key={i - first} item={items[i]} />);
  return (
    <div
      ref={ref}
      onScroll={onScroll}
      className="relative mt-2 min-h-40 flex-1 overflow-auto"
      data-testid="stream"
      data-open={p.streamOpen ? "1" : "0"}
      data-count={n}
      role="log"
      aria-label={t("work.chatHeading")}
    >
      <div style={{ height: total, position: "relative", contain: "strict" }}>
        <div style={{ position: "absolute", left: 0, right: 0, top: 0, transform: `translateY(${first * ROW_PX}px)` }}>{rows}</div>
      </div>
    </div>
  );
});

const Row = memo(function Row({ item: it }: { item: TranscriptItem }) {
  useLanguage();
  return (
    <div
      data-kind={it.kind}
      data-key={it.key}
      title={it.text.length > 80 ? it.text.slice(0, 2000) : undefined}
      style={{ height: ROW_PX, contain: "strict" }}
      className={`flex items-center gap-2 truncate border-b border-slate-100 px-2 text-sm ${it.operator ? "bg-indigo-50" : ""}`}
    >
      <span className="shrink-0 rounded bg-slate-100 px-1 text-xs text-slate-700">{kindLabel(it.kind)}</span>
      <span className="truncate">{it.text.length > 400 ? it.text.slice(0, 400) + "…" : it.text}</span>
    </div>
  );
});

function kindLabel(kind: string): string {
  switch (kind) {
    case "prompt":
      return t("app.you");
    case "thinking":
      return t("v2.stream.thinkingLabel");
    case "tool_call":
      return t("v2.stream.toolCallLabel");
    case "tool_result":
      return t("v2.stream.toolResultLabel");
    case "hitl_request":
      return t("work.hitlBadge");
    case "account_failover":
      return t("v2.stream.failoverBadge");
    case "done":
      return t("app.runDone");
    case "error":
      return t("app.runError");
    default:
      return t("app.textLabel");
  }
}
