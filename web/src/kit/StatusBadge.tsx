// A pill with a coloured dot and a label, for the kit's statuses.

import type { HTMLAttributes } from "react";

export type KitStatus = "planned" | "running" | "waiting" | "needs_you" | "done" | "error" | "cooldown" | "online" | "offline";

export const STATUS_DOT: Record<KitStatus, string> = {
  planned: "bg-slate-400",
  running: "bg-sky-500",
  waiting: "bg-amber-500",
  needs_you: "bg-violet-600",
  done: "bg-emerald-600",
  error: "bg-red-600",
  cooldown: "bg-orange-500",
  online: "bg-emerald-500",
  offline: "bg-slate-500",
};

const PILL: Record<KitStatus, string> = {
  planned: "bg-slate-200 text-slate-700",
  running: "bg-sky-50 text-sky-900",
  waiting: "bg-amber-100 text-amber-800",
  needs_you: "bg-violet-100 text-violet-800",
  done: "bg-emerald-100 text-emerald-800",
  error: "bg-red-50 text-red-900",
  cooldown: "bg-amber-50 text-amber-900",
  online: "bg-emerald-100 text-emerald-800",
  offline: "bg-slate-200 text-slate-700",
};

export function StatusDot({ status }: { status: KitStatus }) {
  return <span aria-hidden="true" className={`inline-block h-2 w-2 shrink-0 rounded-full ${STATUS_DOT[status]}`} />;
}

export function StatusBadge({ status, label, ...rest }: { status: KitStatus; label: string } & HTMLAttributes<HTMLSpanElement>) {
  return (
    <span {...rest} data-status={status} className={`inline-flex items-center gap-1.5 rounded-full px-2 py-0.5 text-xs font-medium ${PILL[status]}`}>
      <StatusDot status={status} />
      {label}
    </span>
  );
}
