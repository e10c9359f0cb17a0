// The computer-use tab: the session on its two tracks (the accessibility
// tree of the frontmost window, and the screen frames with a replay of the
// steps), the approval gate for mutating steps, the takeover stop and the
// emergency stop. The session belongs to the workbench; the captured
// image, the busy flag and the notice line belong to this tab.

import { type Dispatch, type SetStateAction, useRef, useState } from "react";
import { Camera, Hand, OctagonAlert, ScanSearch, ShieldAlert } from "lucide-react";
import { type DesktopClient, errorText } from "../desktop/client";
import { type TextKey, t } from "../i18n";
import { StatusBadge, type KitStatus } from "../kit/StatusBadge";
import { tabKeys } from "../kit/tabKeys";
import { approveStep } from "../computeruse/flow";
import {
  type ComputerUseSession, HITL_TAKEOVER, SAMPLE_CAPTCHA_TEXT, SAMPLE_PAYMENT_TEXT, type Step, type Track, applySnapshot,
  frameImage, frameNotice, probeNotice, resumeAfterTakeover, selectFrame, setStepPolicy, setTrack, takeover,
} from "../computeruse/session";

export interface ComputerUseProps {
  client: DesktopClient;
  session: ComputerUseSession;
  setSession: Dispatch<SetStateAction<ComputerUseSession>>;
  // The shell's emergency stop is in force.
  halted: boolean;
  hotkeyLabel: string;
  emergencyStop: () => void;
}

// The badge of a step in the approval gate: "done" only for reads and for
// input the shell says it sent.
export function stepBadge(step: Step): { status: KitStatus; label: TextKey } {
  switch (step.execpolicy) {
    case "auto_read":
      return { status: "done", label: "computerUse.autoReadBadge" };
    case "pending":
      return { status: "needs_you", label: "computerUse.pendingBadge" };
    case "denied":
      return { status: "error", label: "computerUse.deniedBadge" };
    case "approved":
      switch (step.execution?.state) {
        case "executed":
          return { status: "done", label: "computerUse.approvedBadge" };
        case "running":
          return { status: "running", label: "computerUse.executingBadge" };
        case "failed":
          return { status: "error", label: "computerUse.failedBadge" };
        case "takeover":
          return { status: "needs_you", label: "computerUse.takeoverBadge" };
        default:
          return { status: "planned", label: "computerUse.approvedBadge" };
      }
  }
}

function executionText(step: Step): string | null {
  const ex = step.execution;
  if (!ex) return null;
  if (ex.state === "executed") return ex.detail;
  if (ex.state === "failed") return ex.error;
  if (ex.state === "takeover") return ex.reason;
  return null;
}

export function ComputerUse({ client, session, setSession, halted, hotkeyLabel, emergencyStop }: ComputerUseProps) {
  const [image, setImage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState("");
  const stopped = session.emergencyStopped || halted;
  // Read by the approval flow at each of its steps: a stop that comes in
  // while it waits on the shell ends it.
  const stoppedRef = useRef(stopped);
  stoppedRef.current = stopped;
  // Steps whose approval is under way: a second click before the first
  // one has re-rendered does nothing.
  const inFlight = useRef(new Set<string>());

  const probe = async () => {
    if (busy || stopped) return;
    if (!client.hasShell) {
      setNotice(t("v2.computerUseNative.nativeDriverHint"));
      return;
    }
    setBusy(true);
    try {
      const snap = await client.captureAccessibilityTree();
      if (snap) {
        setSession((s) => applySnapshot(s, snap));
        setNotice(probeNotice(snap));
      }
    } catch (e) {
      setNotice(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const capture = async () => {
    if (busy || stopped) return;
    if (!client.hasShell) {
      setSession((s) => setTrack(s, "visual"));
      setNotice(t("v2.computerUseNative.nativeDriverHint"));
      return;
    }
    setBusy(true);
    try {
      const frame = await client.captureScreenFrame();
      if (frame) {
        setImage(frameImage(frame));
        setSession((s) => setTrack(s, "visual"));
        setNotice(frameNotice(frame));
      }
    } catch (e) {
      setNotice(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const approve = async (step: Step) => {
    if (stopped || inFlight.current.has(step.id)) return;
    inFlight.current.add(step.id);
    try {
      await approveStep(client, step, {
        update: setSession,
        // The client's emergency state also covers a stop that comes in
        // after this tab was left while the flow still runs.
        stopped: () => stoppedRef.current || client.emergency.active,
        notice: setNotice,
        texts: {
          builtinStep: t("computerUse.builtinStepNote"),
          noSnapshot: t("computerUse.noSnapshot"),
          noApproval: t("computerUse.noApproval"),
          noResult: t("computerUse.noResult"),
          halted: t("computerUse.haltedDuringAction"),
        },
      });
    } finally {
      inFlight.current.delete(step.id);
    }
  };
  const deny = (step: Step) => {
    if (stopped) return;
    setSession((s) => setStepPolicy(s, step.id, "denied"));
  };

  const selected = session.steps[session.selectedFrameIndex];
  const lastTakeover = [...session.steps].reverse().find((s) => s.hitlKind === HITL_TAKEOVER);
  const tracks: [Track, TextKey][] = [
    ["semantic", "computerUse.trackSemantic"],
    ["visual", "computerUse.trackVisual"],
  ];
  const button = "flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1 text-sm disabled:opacity-40";

  return (
    <div className="flex flex-col gap-3" data-testid="computer-use" data-status={session.status}>
      <div className="flex flex-wrap items-start gap-3">
        <div className="flex-1">
          <h2 className="font-semibold">{t("computerUse.heading")}</h2>
          <p className="text-sm text-slate-600">{t("computerUse.subtitle")}</p>
          <p className="text-xs text-slate-600">
            {t("extra.activeModePrefix")}: {t(session.activeTrack === "semantic" ? "computerUse.trackSemantic" : "computerUse.trackVisual")}
          </p>
        </div>
        <button
          className="flex items-center gap-1 rounded-md bg-red-700 px-3 py-1.5 text-sm font-semibold text-white"
          onClick={emergencyStop}
          aria-pressed={halted}
        >
          <OctagonAlert size={14} /> {t("brand.emergencyStopBtn")} · {hotkeyLabel}
        </button>
      </div>

      {session.emergencyStopped && (
        <div role="alert" className="rounded-md border border-red-300 bg-red-50 p-2 text-sm text-red-900">
          {t("computerUse.emergencyHaltedNote")}
        </div>
      )}

      {session.hitlKind === HITL_TAKEOVER && (
        <div className="rounded-md border border-violet-300 bg-violet-50 p-3 text-sm" data-testid="takeover-banner">
          <div className="flex items-center gap-2 font-semibold text-violet-900">
            <ShieldAlert size={16} /> {t("computerUse.takeoverTitle")}
            <span className="rounded bg-violet-200 px-1.5 text-xs">{session.takeoverReason.toUpperCase()}</span>
          </div>
          {lastTakeover && <p className="mt-1 break-words text-violet-900">{lastTakeover.target}</p>}
          <p className="mt-1 text-slate-700">{t("computerUse.takeoverBody")}</p>
          <button
            className="mt-2 rounded-md bg-violet-700 px-3 py-1 text-white disabled:opacity-40"
            disabled={session.emergencyStopped}
            onClick={() => setSession(resumeAfterTakeover)}
          >
            {t("computerUse.humanResumeBtn")}
          </button>
        </div>
      )}

      <div className="flex flex-wrap gap-2">
        <button className={button} disabled={busy || stopped} onClick={probe}>
          <ScanSearch size={14} /> {t("v2.computerUseNative.probeAxBtn")}
        </button>
        <button className={button} disabled={busy || stopped} onClick={capture}>
          <Camera size={14} /> {t("v2.computerUseNative.captureFrameBtn")}
        </button>
        <button className={button} onClick={() => setSession((s) => takeover(s, SAMPLE_CAPTCHA_TEXT))}>
          <Hand size={14} /> {t("computerUse.simulateCaptchaBtn")}
        </button>
        <button className={button} onClick={() => setSession((s) => takeover(s, SAMPLE_PAYMENT_TEXT))}>
          <Hand size={14} /> {t("computerUse.simulatePaymentBtn")}
        </button>
      </div>
      <p role="status" className="min-h-5 break-words text-xs text-slate-700" data-testid="cu-notice">
        {notice}
      </p>

      <div className="flex gap-1" role="tablist" aria-label={t("extra.activeModePrefix")} onKeyDown={tabKeys}>
        {tracks.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            tabIndex={session.activeTrack === id ? 0 : -1}
            aria-selected={session.activeTrack === id}
            onClick={() => setSession((s) => setTrack(s, id))}
            className={`rounded-md px-3 py-1 text-sm ${session.activeTrack === id ? "bg-slate-800 text-white" : "bg-slate-100 text-slate-700"}`}
          >
            {t(label)}
          </button>
        ))}
      </div>

      {session.activeTrack === "semantic" ? (
        <ul className="rounded-md border border-slate-200 font-mono text-xs" data-testid="cu-tree">
          {session.semanticTree.map((n) => (
            <li key={n.id} className="flex flex-wrap gap-2 border-b border-slate-100 px-2 py-1 last:border-b-0">
              <span className="text-slate-600">{n.source}</span>
              <span className={n.interactive ? "font-semibold" : ""}>{n.role}</span>
              <span>“{n.name}”</span>
              <span className="text-slate-600">[{n.bounds}]</span>
            </li>
          ))}
        </ul>
      ) : (
        <div className="flex flex-col gap-2" data-testid="cu-visual">
          {image && (
            <figure>
              <figcaption className="text-xs font-medium text-slate-600">{t("v2.computerUseNative.liveCaptureLabel")}</figcaption>
              <img src={image} alt={t("v2.computerUseNative.liveCaptureLabel")} className="max-h-96 rounded-md border border-slate-200" />
            </figure>
          )}
          {selected && (
            <div className="rounded-md border border-slate-200 p-2 text-sm" data-testid="cu-frame">
              <div className="font-medium">
                {t("extra.framePrefix")}
                {session.selectedFrameIndex + 1} · {selected.timestampMs} ms · {t("extra.cursorLabel")} ({selected.cursor.x},{" "}
                {selected.cursor.y})
              </div>
              <div className="break-words">
                {selected.action} → {selected.target}
              </div>
              <div className="text-slate-600">{selected.frameSummary}</div>
            </div>
          )}
          <label className="flex items-center gap-2 text-xs text-slate-600">
            <span>{t("computerUse.scrubberLabel")}</span>
            <input
              type="range"
              min={0}
              max={Math.max(0, session.steps.length - 1)}
              value={session.selectedFrameIndex}
              onChange={(e) => setSession((s) => selectFrame(s, Number(e.target.value)))}
              disabled={session.steps.length === 0}
            />
            <span>{selected ? `${selected.timestampMs} ms` : ""}</span>
          </label>
        </div>
      )}

      <section aria-labelledby="cu-gate" className="rounded-md border border-slate-200 p-2">
        <h3 id="cu-gate" className="mb-2 text-sm font-semibold">
          {t("computerUse.execpolicyHeading")}
        </h3>
        <ul className="flex flex-col gap-2">
          {session.steps.map((step) => {
            const b = stepBadge(step);
            const note = executionText(step);
            return (
              <li key={step.id} data-step={step.id} className="orv-card p-2 text-sm">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="font-medium">{step.action}</span>
                  <span className="text-xs text-slate-600">{step.timestampMs} ms</span>
                  <StatusBadge status={b.status} label={t(b.label)} />
                  {step.origin === "builtin" && step.mutating && (
                    <span className="rounded bg-slate-100 px-1.5 text-xs text-slate-600">{t("computerUse.builtinBadge")}</span>
                  )}
                </div>
                <div className="break-words text-slate-700">
                  {step.target} — {step.frameSummary}
                </div>
                {note && <div className="break-words text-xs text-slate-600">{note}</div>}
                {step.mutating && step.execpolicy === "pending" && (
                  <div className="mt-2 flex gap-2">
                    <button
                      className="rounded bg-emerald-700 px-2 py-0.5 text-white disabled:opacity-40"
                      disabled={stopped}
                      onClick={() => void approve(step)}
                    >
                      {t("computerUse.approveActionBtn")}
                    </button>
                    <button className="rounded bg-slate-200 px-2 py-0.5 disabled:opacity-40" disabled={stopped} onClick={() => deny(step)}>
                      {t("computerUse.denyActionBtn")}
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      </section>
    </div>
  );
}
