import { X } from "lucide-react";
import { t } from "../i18n";

export type ToastKind = "success" | "info" | "warning" | "error";
export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
}

export const TOAST_MS: Record<ToastKind, number> = { success: 4000, info: 4000, warning: 4500, error: 5000 };

// Holds at most 8; a toast with a known id replaces it in place. Shown at
// the bottom right above the composer, clear of its Send button and of the
// session controls.
export function pushToast(list: Toast[], toast: Toast): Toast[] {
  const i = list.findIndex((x) => x.id === toast.id);
  if (i >= 0) return list.map((x, j) => (j === i ? toast : x));
  return [...list, toast].slice(-8);
}

export function ToastArea({ toasts, dismiss }: { toasts: Toast[]; dismiss: (id: string) => void }) {
  const colors: Record<ToastKind, string> = {
    success: "border-emerald-500 bg-emerald-50 text-emerald-900",
    info: "border-sky-500 bg-sky-50 text-sky-900",
    warning: "border-amber-500 bg-amber-50 text-amber-900",
    error: "border-red-600 bg-red-50 text-red-900",
  };
  return (
    <div className="fixed bottom-36 right-4 z-50 flex w-96 flex-col gap-2" aria-live="polite">
      {toasts.slice(-5).map((x) => (
        <div
          key={x.id}
          role={x.kind === "error" ? "alert" : "status"}
          data-kind={x.kind}
          className={`flex items-start gap-2 rounded-md border-l-4 px-3 py-2 text-sm shadow ${colors[x.kind]}`}
        >
          <span className="flex-1 break-words">{x.text}</span>
          <button aria-label={t("settings.closeBtn")} onClick={() => dismiss(x.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
