import { describe, expect, it } from "vitest";
import type {
  AccessibilitySnapshot, ExecPolicyApproval, ExecuteActionRequest, ExecuteActionResult, RegisterApprovalRequest,
} from "../desktop/client";
import { type ComputerUseShell, type FlowTexts, approveStep } from "./flow";
import { type ComputerUseSession, HITL_TAKEOVER, emergencyStop, initialSession, proposeStep } from "./session";

const TEXTS: FlowTexts = {
  builtinStep: "builtin", noSnapshot: "no snapshot", noApproval: "no approval", noResult: "no result", halted: "halted",
};
const SNAP: AccessibilitySnapshot = {
  platform: "linux", focused_app: "gedit", bundle_id: "org.gnome.gedit", window_title: "notes.txt", takeover_trigger: null,
  nodes: [], captured_at_unix_ms: 1,
};
const EXECUTED: ExecuteActionResult = {
  executed: true, approval_id: "execpol_1", status: "executed", takeover_trigger: null,
  detail: "Executed click cleanly under bound execpolicy approval.",
};
const CAPTCHA = {
  hitl_kind: HITL_TAKEOVER, category: "captcha" as const, matched_signal: "captcha",
  reason: "CAPTCHA or anti-bot challenge detected \u2014 mandatory human takeover required, zero bypass attempted.",
};

type Answer<T> = T | null | Error | (() => T | null | Error);

// A shell answering each command from a table; the calls are recorded in
// order. onCall runs as a command is called (to raise a stop mid-way).
function fakeShell(
  a: {
    snap?: Answer<AccessibilitySnapshot>;
    approval?: Answer<ExecPolicyApproval>;
    result?: Answer<ExecuteActionResult>;
  } = {},
  present = true,
  onCall: (command: string) => void = () => {},
) {
  const calls: [string, unknown][] = [];
  const answer = async <T,>(command: string, arg: unknown, v: Answer<T> | undefined, fallback: T): Promise<T | null> => {
    calls.push([command, arg]);
    onCall(command);
    const got = typeof v === "function" ? (v as () => T | null | Error)() : v === undefined ? fallback : v;
    if (got instanceof Error) throw got;
    return got;
  };
  const shell: ComputerUseShell = {
    hasShell: present,
    captureAccessibilityTree: () => answer("capture_accessibility_tree", undefined, a.snap, SNAP),
    registerComputerUseApproval: (r: RegisterApprovalRequest) =>
      answer("register_computer_use_approval", r, a.approval, {
        approval_id: "execpol_1", action_tag: "click", action_digest: "v2:1:0", action: r.action, window_title: r.window_title,
        bundle_id: r.bundle_id, target_summary: r.target_summary, issued_at_unix_ms: 1, expires_at_unix_ms: 120001,
      }),
    executeComputerAction: (r: ExecuteActionRequest) => answer("execute_computer_action", r, a.result, EXECUTED),
  };
  return { shell, calls };
}

// Runs the flow on one step of a session and gives the session after it,
// the notices and the calls.
async function run(
  shell: ReturnType<typeof fakeShell>,
  stepId: string,
  start: ComputerUseSession = withAgentStep(),
  stopped: () => boolean = () => false,
) {
  let s = start;
  const notices: string[] = [];
  const step = s.steps.find((x) => x.id === stepId)!;
  await approveStep(shell.shell, step, {
    update: (f) => void (s = f(s)),
    stopped,
    notice: (t) => void notices.push(t),
    texts: TEXTS,
  });
  return { s, notices, calls: shell.calls, step: s.steps.find((x) => x.id === stepId)! };
}

const withAgentStep = () =>
  proposeStep(initialSession(), { id: "agent-1", action: "click", target: "AXButton 'Save'", cursor: { x: 300, y: 40 } });

describe("approving a step", () => {
  it("without the shell marks it approved and sends nothing", async () => {
    const sh = fakeShell({}, false);
    const r = await run(sh, "agent-1");
    expect([r.step.execpolicy, r.step.execution, r.calls, r.notices]).toEqual(["approved", undefined, [], []]);
  });

  it("a built-in step is approved but never sent, even with the shell", async () => {
    const r = await run(fakeShell(), "cu-step-2");
    expect([r.step.execpolicy, r.step.execution, r.calls, r.notices]).toEqual(["approved", undefined, [], ["builtin"]]);
  });

  it("an agent's step: probe, approval bound to the probed window, execution; done only when executed", async () => {
    const r = await run(fakeShell(), "agent-1");
    const action = { kind: "click", x: 300, y: 40, button: "left" };
    expect(r.calls).toEqual([
      ["capture_accessibility_tree", undefined],
      ["register_computer_use_approval", { action, window_title: "notes.txt", bundle_id: "org.gnome.gedit", target_summary: "AXButton 'Save'" }],
      ["execute_computer_action", { approval_id: "execpol_1", window_title: "notes.txt", bundle_id: "org.gnome.gedit", action }],
    ]);
    expect("url" in (r.calls[2][1] as object)).toBe(false);
    expect(r.step.execution).toEqual({ state: "executed", detail: EXECUTED.detail });
    expect(r.notices).toEqual([EXECUTED.detail]);
    expect(r.s.status).toBe("awaiting_approval"); // the built-in step still waits
  });

  it.each([
    ["the probe rejects", { snap: new Error("Computer-Use halted: Emergency Stop is active") }, "Computer-Use halted: Emergency Stop is active", 1],
    ["the probe gives nothing", { snap: null }, "no snapshot", 1],
    ["registration rejects", { approval: new Error("execpolicy fail-closed: sensitive target refused") }, "execpolicy fail-closed: sensitive target refused", 2],
    ["registration gives no id", { approval: () => ({ approval_id: "" }) as ExecPolicyApproval }, "no approval", 2],
    ["execution rejects", { result: new Error("computer_use fail-closed: focus drift detected") }, "computer_use fail-closed: focus drift detected", 3],
    ["execution gives nothing", { result: null }, "no result", 3],
    ["execution reports no input sent", { result: { ...EXECUTED, executed: false, status: "refused", detail: "refused" } }, "refused", 3],
    ["execution reports no input sent, without a detail", { result: { ...EXECUTED, executed: false, status: "odd", detail: "" } }, "odd", 3],
    ["execution says sent but not executed", { result: { ...EXECUTED, status: "takeover_required" } }, EXECUTED.detail, 3],
  ])("%s: the failure shows, the step stays approved and is not done", async (_name, answers, error, calls) => {
    const r = await run(fakeShell(answers), "agent-1");
    expect(r.step.execpolicy).toBe("approved");
    expect(r.step.execution).toEqual({ state: "failed", error });
    expect(r.notices).toEqual([error]);
    expect(r.calls.length).toBe(calls);
  });

  it("a sensitive screen in the probe hands over before any approval, with the trigger's category", async () => {
    const keychain = { ...CAPTCHA, category: "keychain" as const, matched_signal: "keychain", reason: "Sensitive keychain." };
    const r = await run(fakeShell({ snap: { ...SNAP, takeover_trigger: keychain } }), "agent-1");
    expect(r.calls.map((c) => c[0])).toEqual(["capture_accessibility_tree"]);
    expect([r.s.status, r.s.takeoverReason, r.step.execution]).toEqual(["takeover_required", "keychain", { state: "takeover", reason: "Sensitive keychain." }]);
    expect(r.s.steps[r.s.steps.length - 1].target).toBe("Sensitive keychain.");
  });

  it("a window without title and bundle id hands over as unidentified", async () => {
    const r = await run(fakeShell({ snap: { ...SNAP, window_title: "  ", bundle_id: "" } }), "agent-1");
    expect(r.calls.length).toBe(1);
    expect([r.s.takeoverReason, r.s.steps[r.s.steps.length - 1].target]).toEqual(["unidentified", "Unidentified OS window \u2014 human takeover required"]);
  });

  it("a takeover found at execution hands over", async () => {
    const result = { ...EXECUTED, executed: false, status: "takeover_required", takeover_trigger: CAPTCHA, detail: "Refused automated input" };
    const r = await run(fakeShell({ result }), "agent-1");
    expect([r.s.status, r.s.takeoverReason, r.step.execution]).toEqual(["takeover_required", "captcha", { state: "takeover", reason: CAPTCHA.reason }]);
    expect(r.notices).toEqual([CAPTCHA.reason]);
  });

  it("an emergency stop raised while the shell works ends the flow before the next command", async () => {
    for (const [during, calls] of [["capture_accessibility_tree", 1], ["register_computer_use_approval", 2]] as const) {
      let halted = false;
      const sh = fakeShell({}, true, (c) => {
        if (c === during) halted = true;
      });
      const r = await run(sh, "agent-1", withAgentStep(), () => halted);
      expect(r.calls.length).toBe(calls);
      expect(r.step.execution).toEqual({ state: "failed", error: "halted" });
    }
  });

  it("during an emergency stop nothing happens at all", async () => {
    const stopped = emergencyStop(withAgentStep(), "global_hotkey");
    const r = await run(fakeShell(), "agent-1", stopped, () => true);
    expect([r.s, r.calls, r.notices]).toEqual([stopped, [], []]);
  });
});
