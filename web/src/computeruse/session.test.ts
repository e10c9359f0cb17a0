import { describe, expect, it } from "vitest";
import type { AccessibilitySnapshot, ScreenFrameSnapshot, TakeoverTrigger } from "../desktop/client";
import {
  type ComputerUseSession, HITL_TAKEOVER, applySnapshot, emergencyResume, emergencyStop, frameImage, frameNotice, initialSession,
  probeNotice, proposeStep, resumeAfterTakeover, selectFrame, sensitiveKind, setExecution, setStepPolicy, takeover, takeoverFor,
} from "./session";

const PENDING = "cu-step-2";

const snapshot = (o: Partial<AccessibilitySnapshot> = {}): AccessibilitySnapshot => ({
  platform: "linux", focused_app: "gedit", bundle_id: "org.gnome.gedit", window_title: "notes.txt", takeover_trigger: null,
  nodes: [], captured_at_unix_ms: 1, ...o,
});
const trigger = (category: TakeoverTrigger["category"], matched_signal: string, reason: string): TakeoverTrigger => ({
  hitl_kind: HITL_TAKEOVER, category, matched_signal, reason,
});

describe("the built-in session", () => {
  it("waits on its one mutating step, on the semantic track, with the click frame selected", () => {
    const s = initialSession();
    expect([s.status, s.activeTrack, s.hitlKind, s.takeoverReason, s.emergencyStopped, s.emergencyReason, s.selectedFrameIndex])
      .toEqual(["awaiting_approval", "semantic", null, "none", false, null, 1]);
    expect(s.semanticTree.map((n) => n.role)).toEqual(["AXWindow", "AXGroup", "AXButton", "AXSheet"]);
    expect(s.steps.map((x) => [x.timestampMs, x.execpolicy, x.mutating])).toEqual([
      [420, "auto_read", false], [1280, "pending", true], [2150, "auto_read", false],
    ]);
    expect(s.steps[1].cursor).toEqual({ x: 1216, y: 91 });
    // Nothing built in may ever send input.
    expect(s.steps.every((x) => x.origin === "builtin")).toBe(true);
    // Each call gives a fresh copy: changing one never changes the next.
    s.steps[1].cursor.x = 0;
    expect(initialSession().steps[1].cursor.x).toBe(1216);
  });
});

describe("sensitive screens", () => {
  it.each([
    ["Please verify you are human", "captcha"],
    ["Protected by reCAPTCHA", "captcha"],
    ["hCaptcha challenge", "captcha"],
    ["Cloudflare Turnstile", "captcha"],
    ["Checkout — Shop", "payment"],
    ["Enter CVV", "payment"],
    ["PayPal", "payment"],
    ["Enter your one-time code", "2fa"],
    ["Enter your OTP", "2fa"],
    ["2FA required", "2fa"],
    ["Two-Factor authentication", "2fa"],
    ["Sign in to continue", "login"],
    ["PASSWORD", "login"],
    ["OAuth consent screen", "login"],
    // Earlier kinds win: payment is tested before login, captcha first.
    ["Password and checkout", "payment"],
    ["Captcha at checkout", "captcha"],
    // Whole words only, in any script.
    ["hotpot recipes", null],
    ["Sign inside the box", null],
    ["paycheckout", null],
    ["Übercaptcha", null],
    ["captcha2", null],
    ["Login", null],
    ["", null],
  ])("%j is %j", (text, kind) => {
    expect(sensitiveKind(text)).toBe(kind);
  });
});

describe("takeover", () => {
  it("appends the pause step after the last one and selects it", () => {
    const s = takeover(initialSession(), "Checkout page");
    const step = s.steps[3];
    expect(step).toEqual({
      id: "cu-takeover-4", timestampMs: 2790, track: "visual", action: "human_takeover.pause", target: "Checkout page",
      mutating: false, execpolicy: "denied", sensitiveScreen: "payment", hitlKind: HITL_TAKEOVER,
      frameSummary: "Paused for human operator (PAYMENT) \u2014 zero bypass attempted", cursor: { x: 640, y: 360 }, origin: "page",
    });
    expect([s.status, s.hitlKind, s.takeoverReason, s.selectedFrameIndex]).toEqual(["takeover_required", HITL_TAKEOVER, "payment", 3]);
  });

  it.each([
    ["a one-time code reason", "Two-factor or one-time code screen", undefined, "2fa", "(2FA)"],
    ["a text naming nothing", "Something odd", undefined, "captcha", "(CAPTCHA)"],
    ["the shell's category over the words", "Sensitive keychain dialog", "keychain", "keychain", "(KEYCHAIN)"],
  ] as const)("kind from %s", (_name, text, kind, want, summary) => {
    const s = takeover(initialSession(), text, kind);
    expect(s.takeoverReason).toBe(want);
    expect(s.steps[3].frameSummary).toContain(summary);
  });

  it("on an empty session starts at 2640 ms and index 0", () => {
    const empty: ComputerUseSession = { ...initialSession(), steps: [], selectedFrameIndex: 0 };
    const s = takeover(empty, "x");
    expect([s.steps[0].id, s.steps[0].timestampMs, s.selectedFrameIndex]).toEqual(["cu-takeover-1", 2640, 0]);
  });

  it("uses the category of a shell trigger, which the words alone would miss", () => {
    // The login reason names none of the page's login words.
    const login = trigger("login", "login", "Login or authentication screen detected \u2014 mandatory human takeover required.");
    expect(takeoverFor(initialSession(), login).takeoverReason).toBe("login");
    const unknown = trigger("unidentified_window", "empty_ax_identity", "Frontmost OS window could not be identified");
    expect(takeoverFor(initialSession(), unknown).takeoverReason).toBe("unidentified");
  });

  it("resuming clears it and goes back to what the steps call for", () => {
    const s = resumeAfterTakeover(takeover(initialSession(), "captcha"));
    expect([s.status, s.hitlKind, s.takeoverReason]).toEqual(["awaiting_approval", null, "none"]);
    const none = resumeAfterTakeover(takeover(setStepPolicy(initialSession(), PENDING, "denied"), "captcha"));
    expect(none.status).toBe("running");
  });
});

describe("step policy", () => {
  it("answers only a pending mutating step, once", () => {
    const a = setStepPolicy(initialSession(), PENDING, "approved");
    expect([a.steps[1].execpolicy, a.status]).toEqual(["approved", "running"]);
    // A late deny (or a second approve) leaves the answer as it was.
    expect(setStepPolicy(a, PENDING, "denied")).toBe(a);
    expect(setStepPolicy(a, PENDING, "approved")).toBe(a);
    // Reads and unknown ids are not approvable.
    const s = initialSession();
    expect(setStepPolicy(s, "cu-step-1", "approved")).toBe(s);
    expect(setStepPolicy(s, "nope", "approved")).toBe(s);
    expect(setStepPolicy(s, PENDING, "denied").steps[1].execpolicy).toBe("denied");
  });

  it("keeps waiting while another step is pending, and keeps a takeover", () => {
    const two = proposeStep(initialSession(), { id: "agent-1", action: "click", target: "Save", cursor: { x: 5, y: 6 } });
    expect(setStepPolicy(two, PENDING, "approved").status).toBe("awaiting_approval");
    const held = setStepPolicy(takeover(two, "captcha"), PENDING, "approved");
    expect(held.status).toBe("takeover_required");
  });
});

describe("emergency stop", () => {
  it("blocks every answer and resume until it is lifted, then restores the status", () => {
    const stopped = emergencyStop(initialSession(), "computer_use_panel");
    expect([stopped.status, stopped.emergencyStopped, stopped.emergencyReason]).toEqual(["emergency_stopped", true, "computer_use_panel"]);
    expect(setStepPolicy(stopped, PENDING, "approved")).toBe(stopped);
    expect(setStepPolicy(stopped, PENDING, "denied")).toBe(stopped);
    const resumed = emergencyResume(stopped);
    expect([resumed.status, resumed.emergencyStopped, resumed.emergencyReason]).toEqual(["awaiting_approval", false, null]);
    expect(resumed.steps[1].execpolicy).toBe("pending");
  });

  it("records a takeover while stopped but stays stopped; lifting the stop leaves the takeover", () => {
    const s = takeover(emergencyStop(initialSession(), "header_button"), "Pay now");
    expect([s.status, s.hitlKind, s.takeoverReason, s.steps.length]).toEqual(["emergency_stopped", HITL_TAKEOVER, "payment", 4]);
    expect(resumeAfterTakeover(s)).toBe(s);
    const lifted = emergencyResume(s);
    expect(lifted.status).toBe("takeover_required");
    expect(resumeAfterTakeover(lifted).status).toBe("awaiting_approval");
  });

  it("an agent step proposed while stopped waits, still stopped", () => {
    const s = proposeStep(emergencyStop(initialSession(), "global_hotkey"), { id: "a", action: "click", target: "t", cursor: { x: 1, y: 2 } });
    expect([s.status, s.steps[3].execpolicy, s.steps[3].origin]).toEqual(["emergency_stopped", "pending", "agent"]);
  });
});

describe("frames and executions", () => {
  it("the scrubber stays within the steps", () => {
    const s = initialSession();
    expect([selectFrame(s, -3).selectedFrameIndex, selectFrame(s, 2).selectedFrameIndex, selectFrame(s, 99).selectedFrameIndex])
      .toEqual([0, 2, 2]);
    expect(selectFrame(s, Number.NaN).selectedFrameIndex).toBe(0);
  });

  it("an execution is recorded only on an approved step", () => {
    const s = initialSession();
    expect(setExecution(s, PENDING, { state: "running" })).toBe(s);
    const a = setExecution(setStepPolicy(s, PENDING, "approved"), PENDING, { state: "executed", detail: "ok" });
    expect(a.steps[1].execution).toEqual({ state: "executed", detail: "ok" });
  });
});

describe("what the shell returns", () => {
  it("a snapshot's nodes become the tree, on the semantic track; an empty one keeps the old tree", () => {
    const visual = { ...initialSession(), activeTrack: "visual" as const };
    const s = applySnapshot(visual, snapshot({
      nodes: [
        { id: "ax-0", source: "AT-SPI", role: "push button", name: "Save", bounds: "1, 2, 3, 4", interactive: true },
        { id: "ax-1", source: "CDP", role: "link", name: "Docs", bounds: "0, 0, 0, 0", interactive: false },
      ],
    }));
    expect(s.activeTrack).toBe("semantic");
    expect(s.semanticTree.map((n) => [n.source, n.role, n.name, n.interactive])).toEqual([
      ["AXUIElement", "push button", "Save", true], ["CDP", "link", "Docs", false],
    ]);
    expect(s.status).toBe("awaiting_approval");
    const kept = applySnapshot(s, snapshot());
    expect(kept.semanticTree).toBe(s.semanticTree);
  });

  it("a snapshot with a trigger starts a takeover naming the window and the signal", () => {
    const t = trigger("keychain", "keychain", "Sensitive keychain \u2014 mandatory human takeover required.");
    const s = applySnapshot(initialSession(), snapshot({ window_title: "", focused_app: "Keychain Access", takeover_trigger: t }));
    expect([s.status, s.takeoverReason, s.steps[3].target]).toEqual(["takeover_required", "keychain", "Keychain Access (keychain)"]);
  });

  it("notices: application or platform, title or the interface's name, node count; size in KB", () => {
    expect(probeNotice(snapshot({ nodes: [{ id: "a", source: "x", role: "r", name: "n", bounds: "", interactive: false }] })))
      .toBe("gedit · notes.txt (1)");
    expect(probeNotice(snapshot({ focused_app: "", window_title: "" }))).toBe("linux · AXUIElement (0)");
    const frame = (byte_len: number): ScreenFrameSnapshot => ({
      platform: "linux", mime_type: "image/jpeg", data_uri: "data:image/jpeg;base64,AA==", byte_len, captured_at_unix_ms: 1,
    });
    expect([frameNotice(frame(1535)), frameNotice(frame(1536)), frameNotice(frame(4194304))])
      .toEqual(["image/jpeg · 1 KB", "image/jpeg · 2 KB", "image/jpeg · 4096 KB"]);
  });

  it.each([
    ["data:image/jpeg;base64,/9j/4AAQ+w==", true],
    ["data:image/png;base64,AAAA", false],
    ["https://example.com/x.jpg", false],
    ["javascript:alert(1)", false],
    ["data:image/jpeg;base64,AA==\"onerror", false],
  ])("only an inline JPEG is shown: %j", (uri, shown) => {
    const f: ScreenFrameSnapshot = { platform: "linux", mime_type: "image/jpeg", data_uri: uri, byte_len: 3, captured_at_unix_ms: 1 };
    expect(frameImage(f)).toBe(shown ? uri : null);
  });
});
