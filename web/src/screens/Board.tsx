// The board tab: the node's cards and the approvals waiting for the
// operator, in five lanes that scroll sideways.

import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { type TextKey, t } from "../i18n";
import { Kanban } from "../kit/Kanban";
import type { KitStatus } from "../kit/StatusBadge";
import { BOARD_SCROLL_STEP, type BoardCard, LANES, type Lane, canAdvance, scrollable } from "../state/workbench";

const LANE_LABEL: Record<Lane, TextKey> = {
  inbox: "work.lanes.inbox",
  active: "work.lanes.active",
  waiting: "work.lanes.waiting",
  review: "work.lanes.review",
  done: "work.lanes.done",
};
// The kit status each lane shows.
const LANE_STATUS: Record<Lane, KitStatus> = { inbox: "planned", active: "running", waiting: "needs_you", review: "waiting", done: "done" };

export function Board(p: { cards: BoardCard[]; decide: (c: BoardCard, ok: boolean) => void; advance: (c: BoardCard) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [can, setCan] = useState({ back: false, forward: false });
  const update = useCallback(() => {
    const el = ref.current;
    if (el) setCan(scrollable(el.scrollLeft, el.clientWidth, el.scrollWidth));
  }, []);
  useEffect(() => {
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [update, p.cards]);
  const scroll = (dir: number) => ref.current?.scrollBy({ left: dir * BOARD_SCROLL_STEP, behavior: "smooth" });
  return (
    <div data-testid="board">
      <div className="mb-3 flex items-center gap-2">
        <span className="text-sm text-slate-600">{t("work.boardSubtitle")}</span>
        <span className="rounded-full bg-violet-100 px-2 py-0.5 text-xs text-violet-800" title={t("work.smartTriageHint")}>
          {t("work.smartTriageBadge")}
        </span>
        <div className="flex-1" />
        <button aria-label={t("extra.scrollBoardLeft")} disabled={!can.back} onClick={() => scroll(-1)} className="disabled:opacity-30">
          <ChevronLeft size={18} />
        </button>
        <button aria-label={t("extra.scrollBoardRight")} disabled={!can.forward} onClick={() => scroll(1)} className="disabled:opacity-30">
          <ChevronRight size={18} />
        </button>
      </div>
      <Kanban
        lanes={LANES.map((l) => ({ id: l, title: t(LANE_LABEL[l]), status: LANE_STATUS[l] }))}
        items={p.cards}
        laneOf={(c) => c.lane}
        rowRef={ref}
        onScroll={update}
        card={(c) => (
          <div key={c.id} data-card={c.id} className="orv-card mb-2 p-2 text-sm">
            <div className="text-xs text-slate-600">
              {c.botName} · {c.source}
            </div>
            <div className="font-medium">{c.title}</div>
            {c.hitlRequired ? (
              <div className="mt-2 flex gap-2">
                <button className="rounded bg-emerald-700 px-2 py-0.5 text-white" onClick={() => p.decide(c, true)}>
                  {t("work.approveBtn")}
                </button>
                <button className="rounded bg-slate-200 px-2 py-0.5" onClick={() => p.decide(c, false)}>
                  {t("work.rejectBtn")}
                </button>
              </div>
            ) : (
              canAdvance(c) && (
                <button className="mt-2 text-indigo-700" onClick={() => p.advance(c)}>
                  {t("work.moveNextBtn")}
                </button>
              )
            )}
          </div>
        )}
      />
    </div>
  );
}
