// The kit's kanban board: lanes side by side in a row that scrolls
// sideways, each with its title, status dot, item count and cards (or the
// empty-lane text). On a narrow screen a row of lane tabs (arrow keys, Home
// and End) shows one lane at a time.

import { type ReactNode, type RefObject, useEffect, useState } from "react";
import { formatKit, useKit } from "./kitMessages";
import { type KitStatus, StatusDot } from "./StatusBadge";
import { tabKeys } from "./tabKeys";

export interface KanbanLane {
  id: string;
  title?: string;
  status?: KitStatus;
}

// The kit's own lane titles and statuses, for lanes given without them.
const KIT_LANES: Record<string, KitStatus> = { planned: "planned", running: "running", waiting: "waiting", needs_you: "needs_you", done: "done" };

export const NARROW_QUERY = "(max-width: 767px)";

function useNarrow(): boolean {
  const mq = typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(NARROW_QUERY) : null;
  const [narrow, setNarrow] = useState(mq?.matches ?? false);
  useEffect(() => {
    if (!mq) return;
    const on = () => setNarrow(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, [mq]);
  return narrow;
}

export function Kanban<T extends { id: string }>(p: {
  lanes: KanbanLane[];
  items: T[];
  laneOf: (item: T) => string;
  card: (item: T) => ReactNode;
  rowRef?: RefObject<HTMLDivElement | null>;
  onScroll?: () => void;
}) {
  const narrow = useNarrow();
  const kit = useKit().kanban;
  const [shown, setShown] = useState(p.lanes[0]?.id ?? "");
  const byLane = new Map<string, T[]>(p.lanes.map((l) => [l.id, []]));
  for (const it of p.items) byLane.get(p.laneOf(it))?.push(it);
  const statusOf = (l: KanbanLane): KitStatus => l.status ?? KIT_LANES[l.id] ?? "planned";
  const titleOf = (l: KanbanLane) => l.title ?? (kit.lanes as Record<string, string>)[l.id] ?? l.id;
  const lanes = narrow ? p.lanes.filter((l) => l.id === shown) : p.lanes;
  return (
    <div className="orv-kanban-board" role="region" aria-label={kit.board} data-narrow={narrow ? "1" : "0"}>
      {narrow && (
        <div className="mb-2 flex gap-1 overflow-x-auto" role="tablist" aria-label={kit.laneTabs} onKeyDown={tabKeys}>
          {p.lanes.map((l) => (
            <button
              key={l.id}
              role="tab"
              aria-selected={shown === l.id}
              tabIndex={shown === l.id ? 0 : -1}
              onClick={() => setShown(l.id)}
              className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${shown === l.id ? "bg-slate-200 font-medium" : ""}`}
            >
              <StatusDot status={statusOf(l)} /> {titleOf(l)} <span className="text-slate-600">{byLane.get(l.id)?.length ?? 0}</span>
            </button>
          ))}
        </div>
      )}
      <div ref={p.rowRef} onScroll={p.onScroll} className="flex gap-3 overflow-x-auto pb-2">
        {lanes.map((l) => {
          const items = byLane.get(l.id) ?? [];
          return (
            <div key={l.id} data-lane={l.id} className={`${narrow ? "w-full" : "w-64"} shrink-0 rounded-md bg-slate-100 p-2`}>
              <div className="mb-2 flex items-center gap-1.5 text-xs font-semibold uppercase text-slate-600">
                <StatusDot status={statusOf(l)} />
                <span className="flex-1">{titleOf(l)}</span>
                <span data-testid="lane-count" aria-label={formatKit(kit.laneCount, { count: items.length })} className="rounded-full bg-white px-1.5 font-normal">
                  {items.length}
                </span>
              </div>
              {items.map((it) => p.card(it))}
              {!items.length && <div className="text-xs text-slate-600">{kit.emptyLane}</div>}
            </div>
          );
        })}
      </div>
    </div>
  );
}
