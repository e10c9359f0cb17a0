// Approving a step: the operator's approval is recorded at once; with the
// shell present, an agent's step then goes through the shell's own checks
// (a fresh look at the frontmost window, a single-use approval bound to
// it, the execution) and the step shows what became of it. Every way out
// says why in the notice; "executed" is shown only when the shell says the
// input was sent.

import {
  type AccessibilitySnapshot, type ExecPolicyApproval, type ExecuteActionRequest, type ExecuteActionResult,
  type RegisterApprovalRequest, errorText,
} from "../desktop/client";
import {
  type ComputerUseSession, type Step, UNIDENTIFIED_WINDOW_TEXT, executionOf, isBlank, setExecution, setStepPolicy, stepAction,
  takeover, takeoverFor, validTrigger,
} from "./session";

// The part of the desktop client the flow uses.
export interface ComputerUseShell {
  readonly hasShell: boolean;
  captureAccessibilityTree(): Promise<AccessibilitySnapshot | null>;
  registerComputerUseApproval(r: RegisterApprovalRequest): Promise<ExecPolicyApproval | null>;
  executeComputerAction(r: ExecuteActionRequest): Promise<ExecuteActionResult | null>;
}

export interface FlowTexts {
  // A built-in step was approved: nothing is sent.
  builtinStep: string;
  noSnapshot: string;
  noApproval: string;
  noResult: string;
  // An emergency stop came in while the flow ran.
  halted: string;
}

export interface FlowContext {
  update: (change: (s: ComputerUseSession) => ComputerUseSession) => void;
  // Whether an emergency stop is in force now (read at every step).
  stopped: () => boolean;
  notice: (text: string) => void;
  texts: FlowTexts;
}

export async function approveStep(shell: ComputerUseShell, step: Step, ctx: FlowContext): Promise<void> {
  if (ctx.stopped() || !step.mutating || step.execpolicy !== "pending") return;
  const id = step.id;
  ctx.update((s) => setStepPolicy(s, id, "approved"));
  if (!shell.hasShell) return;
  if (step.origin !== "agent") {
    ctx.notice(ctx.texts.builtinStep);
    return;
  }
  const fail = (error: string) => {
    ctx.update((s) => setExecution(s, id, { state: "failed", error }));
    ctx.notice(error);
  };
  const handOver = (change: (s: ComputerUseSession) => ComputerUseSession, reason: string) => {
    ctx.update((s) => setExecution(change(s), id, { state: "takeover", reason }));
    ctx.notice(reason);
  };
  ctx.update((s) => setExecution(s, id, { state: "running" }));
  try {
    const snap = await shell.captureAccessibilityTree();
    if (!snap) return fail(ctx.texts.noSnapshot);
    if (ctx.stopped()) return fail(ctx.texts.halted);
    const trigger = validTrigger(snap.takeover_trigger);
    if (trigger) return handOver((s) => takeoverFor(s, trigger), trigger.reason);
    if (isBlank(snap.window_title) && isBlank(snap.bundle_id)) {
      return handOver((s) => takeover(s, UNIDENTIFIED_WINDOW_TEXT, "unidentified"), UNIDENTIFIED_WINDOW_TEXT);
    }
    const action = stepAction(step);
    const approval = await shell.registerComputerUseApproval({
      action,
      window_title: snap.window_title,
      bundle_id: snap.bundle_id,
      target_summary: step.target,
    });
    if (!approval || typeof approval.approval_id !== "string" || approval.approval_id === "") {
      return fail(ctx.texts.noApproval);
    }
    // The shell refuses too; the unused approval lapses after 120 s.
    if (ctx.stopped()) return fail(ctx.texts.halted);
    const result = await shell.executeComputerAction({
      approval_id: approval.approval_id,
      window_title: snap.window_title,
      bundle_id: snap.bundle_id,
      action,
    });
    if (!result) return fail(ctx.texts.noResult);
    const ex = executionOf(result);
    const resultTrigger = validTrigger(result.takeover_trigger);
    if (ex.state === "takeover" && resultTrigger) return handOver((s) => takeoverFor(s, resultTrigger), ex.reason);
    if (ex.state === "failed") return fail(ex.error || ctx.texts.noResult);
    ctx.update((s) => setExecution(s, id, ex));
    ctx.notice(result.detail);
  } catch (e) {
    fail(errorText(e));
  }
}
