// The kit's notifications: one area at the bottom right, clear of the
// composer's Send button. At most 8 toasts are held (the oldest dropped)
// and the latest 5 shown; a toast given a known id replaces that one in
// place; each dismisses itself after its variant's time (loading stays
// until dismissed). Errors are announced as alerts, the rest as status.

import { useCallback, useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { useKit } from "./kitMessages";

export type ToastKind = "success" | "info" | "warning" | "error" | "loading";
export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
  description?: string;
}

export const TOAST_MS: Record<ToastKind, number> = {
  success: 4000, info: 4000, warning: 4500, error: 5000, loading: Number.POSITIVE_INFINITY,
};
export const TOASTS_HELD = 8;
export const TOASTS_SHOWN = 5;

export function pushToast(list: Toast[], toast: Toast): Toast[] {
  const i = list.findIndex((x) => x.id === toast.id);
  if (i >= 0) return list.map((x, j) => (j === i ? toast : x));
  return [...list, toast].slice(-TOASTS_HELD);
}

export function shownToasts(list: Toast[]): Toast[] {
  return list.slice(-TOASTS_SHOWN);
}

let counter = 0;
// A fresh toast id: a counter, never reused within the page.
export function nextToastId(): string {
  counter += 1;
  return `toast-${counter}`;
}

export interface ToastOptions {
  id?: string;
  description?: string;
  // Milliseconds; the variant's time when absent; infinite or not positive:
  // until dismissed.
  durationMs?: number;
}

// The toasts and their timers; the returned show gives the toast's id.
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const dismiss = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setToasts((l) => l.filter((x) => x.id !== id));
  }, []);
  const show = useCallback(
    (kind: ToastKind, text: string, o: ToastOptions = {}): string => {
      const id = o.id ?? nextToastId();
      setToasts((l) => pushToast(l, { id, kind, text, description: o.description }));
      clearTimeout(timers.current.get(id));
      timers.current.delete(id);
      const ms = o.durationMs ?? TOAST_MS[kind];
      if (Number.isFinite(ms) && ms > 0) timers.current.set(id, setTimeout(() => dismiss(id), ms));
      return id;
    },
    [dismiss],
  );
  useEffect(() => {
    const m = timers.current;
    return () => {
      for (const tm of m.values()) clearTimeout(tm);
      m.clear();
    };
  }, []);
  return { toasts, show, dismiss };
}

const COLOURS: Record<ToastKind, string> = {
  success: "border-emerald-500 bg-emerald-50 text-emerald-900",
  info: "border-sky-500 bg-sky-50 text-sky-900",
  warning: "border-amber-500 bg-amber-50 text-amber-900",
  error: "border-red-600 bg-red-50 text-red-900",
  loading: "border-slate-400 bg-white text-slate-900",
};

export function ToastArea({ toasts, dismiss }: { toasts: Toast[]; dismiss: (id: string) => void }) {
  const kit = useKit().common;
  return (
    <section className="fixed bottom-36 right-4 z-50 flex w-96 flex-col gap-2" aria-label={kit.notifications} data-testid="toast-area">
      {shownToasts(toasts).map((x) => (
        <div
          key={x.id}
          role={x.kind === "error" ? "alert" : "status"}
          data-kind={x.kind}
          className={`flex items-start gap-2 rounded-md border-l-4 px-3 py-2 text-sm shadow ${COLOURS[x.kind]}`}
        >
          <span className="flex-1 break-words">
            {x.text}
            {x.description && <span className="mt-0.5 block text-xs opacity-80">{x.description}</span>}
          </span>
          <button aria-label={kit.close} onClick={() => dismiss(x.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </section>
  );
}
