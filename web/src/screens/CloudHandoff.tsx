// The cloud handoff of the app server tab: a workspace snapshot is redacted
// here, shown beside its sanitised form, and only the sanitised text is
// sent. The handoff counts as done only when the node confirms it; any
// other outcome keeps the dialog open with the reason shown.

import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import type { DesktopClient } from "../desktop/client";
import { t } from "../i18n";
import type { ToastKind } from "../kit/toasts";
import { SAMPLE_SNAPSHOT, redact } from "../handoff/redact";

export function CloudHandoff({ client, toast }: { client: DesktopClient; toast: (kind: ToastKind, text: string, id?: string) => void }) {
  const [snapshot, setSnapshot] = useState(SAMPLE_SNAPSHOT);
  const [open, setOpen] = useState(false);
  const [sending, setSending] = useState(false);
  const result = useMemo(() => redact(snapshot), [snapshot]);
  const opener = useRef<HTMLButtonElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);

  // Focus moves into the dialog when it opens and back to its opener when
  // it closes.
  useEffect(() => {
    if (open) closeButton.current?.focus();
    else if (wasOpen.current) opener.current?.focus();
    wasOpen.current = open;
  }, [open]);

  const upload = async () => {
    setSending(true);
    try {
      const o = await client.callRpc("cloud.handoff", { snapshot: result.sanitized, redacted_count: result.totalRedacted });
      if (!o.live) {
        toast("error", `${t("extra.nativeErrorPrefix")}: ${o.error ?? t("app.offlineHint")}`, "cloud-handoff");
        return;
      }
      if (o.error) {
        toast("error", `${t("extra.nativeErrorPrefix")}: ${o.error}`, "cloud-handoff");
        return;
      }
      setOpen(false);
      toast("success", t("appServer.handoffCompletedToast"), "cloud-handoff");
    } finally {
      setSending(false);
    }
  };

  return (
    <section className="flex flex-col gap-2" aria-labelledby="handoff-heading">
      <h3 id="handoff-heading" className="font-medium">{t("appServer.handoffHeading")}</h3>
      <p className="text-xs text-slate-600" data-testid="handoff-summary">{`${t("appServer.piiRedactedSummary")} (${result.totalRedacted})`}</p>
      <button ref={opener} className="self-start rounded-md border border-slate-400 px-2 py-1" onClick={() => setOpen(true)}>
        {t("appServer.handoffBtn")}
      </button>
      {open && (
        <div
          className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/40 p-4"
          onMouseDown={(e) => {
            if (e.target === e.currentTarget && !sending) setOpen(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !sending) {
              e.stopPropagation();
              setOpen(false);
            }
          }}
        >
          <div role="dialog" aria-modal="true" aria-labelledby="handoff-title" className="orv-card flex max-h-full w-full max-w-3xl flex-col gap-3 overflow-auto rounded-lg bg-white p-4 text-sm shadow-xl">
            <div className="flex items-center gap-2">
              <h4 id="handoff-title" className="flex-1 font-semibold">{t("appServer.handoffModalTitle")}</h4>
              <button ref={closeButton} aria-label={t("settings.closeBtn")} disabled={sending} onClick={() => setOpen(false)}>
                <X size={16} />
              </button>
            </div>
            <ul className="flex flex-wrap gap-1" data-testid="handoff-findings">
              {result.findings.length === 0 ? (
                <li className="text-xs text-slate-600">{t("appServer.handoffNothingFound")}</li>
              ) : (
                result.findings.map((f) => (
                  <li key={f.category} className="rounded-full bg-amber-100 px-2 py-0.5 font-mono text-xs text-amber-900">
                    {`${f.category}: -${f.count} → ${f.replacement}`}
                  </li>
                ))
              )}
            </ul>
            <div className="grid gap-3 md:grid-cols-2">
              <label className="flex flex-col gap-1">
                <span className="text-xs font-medium">{t("appServer.handoffOriginalLabel")}</span>
                <textarea
                  className="h-64 rounded-md border border-slate-400 p-2 font-mono text-xs"
                  value={snapshot}
                  spellCheck={false}
                  onChange={(e) => setSnapshot(e.target.value)}
                />
              </label>
              <div className="flex flex-col gap-1">
                <span id="handoff-sanitized-label" className="text-xs font-medium">{t("appServer.handoffSanitizedLabel")}</span>
                <pre aria-labelledby="handoff-sanitized-label" data-testid="handoff-sanitized" className="h-64 overflow-auto whitespace-pre-wrap break-all rounded-md bg-slate-100 p-2 font-mono text-xs">
                  {result.sanitized}
                </pre>
              </div>
            </div>
            <div className="flex justify-end gap-2">
              <button className="rounded-md border border-slate-400 px-2 py-1" disabled={sending} onClick={() => setOpen(false)}>
                {t("appServer.handoffCancelBtn")}
              </button>
              <button className="rounded-md bg-indigo-700 px-2 py-1 text-white disabled:opacity-60" disabled={sending} onClick={() => void upload()}>
                {t("appServer.handoffConfirmBtn")}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
