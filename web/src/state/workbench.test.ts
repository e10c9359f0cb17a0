import { describe, expect, it } from "vitest";
import { pushToast } from "../kit/toasts";
import {
  DEMO,
  addEvent,
  afterDecision,
  applyStartup,
  boardFromNode,
  canAdvance,
  eventText,
  formatCost,
  nextLane,
  operatorEvent,
  promptText,
  putFirst,
  scrollable,
} from "./workbench";

describe("start-up", () => {
  it("takes the node's lists as they are, empty ones included, and names failures", () => {
    const r = applyStartup([
      { live: true, result: [] },
      { live: true, result: [{ path: "/w", branch: "dev" }] },
      { live: true, error: "nodestore: closed" },
      { live: true, result: null },
      { live: false, error: "Failed to fetch" },
    ]);
    expect(r.projects).toEqual([]);
    expect(r.worktrees).toEqual([{ path: "/w", branch: "dev" }]);
    expect(r.sessions).toEqual([]);
    expect(r.tools).toEqual([]);
    expect(r.nativeSessions).toEqual([]);
    expect(r.errors).toEqual(["session.list: nodestore: closed", "session.discover_native: Failed to fetch"]);
  });

  it("keeps node times in seconds", () => {
    const s = { ...DEMO.sessions[0], created_at: 1765800000123, updated_at: 1765800001999 };
    const r = applyStartup([
      { live: true, result: [] },
      { live: true, result: [] },
      { live: true, result: [s] },
      { live: true, result: [] },
      { live: true, result: [] },
    ]);
    expect(r.sessions[0].created_at).toBe(1765800000);
    expect(r.sessions[0].updated_at).toBe(1765800001);
  });
});

describe("board", () => {
  const item = {
    id: "hitl_1", session_id: "ses_1", project_id: "p", kind: "command", title: "Run `rm -rf build/`?",
    summary: "", risk_level: "high", status: "pending",
  };
  const card = { id: "crd_1", project_id: "p", session_id: "ses_1", bot_id: "bot-qa", title: "Review", body: "", lane: "review" };
  const sessions = [{ ...DEMO.sessions[0], id: "ses_1", bot_id: "bot-core" }];

  it("shows pending approvals waiting under their item id beside the node's cards", () => {
    const b = boardFromNode([card], [item, { ...item, id: "hitl_2", status: "approved" }], sessions);
    expect(b).toEqual([
      { id: "hitl_1", title: "Run `rm -rf build/`?", botName: "Sidecar-Core-Bot", lane: "waiting", source: "command · high", hitlRequired: true },
      { id: "crd_1", title: "Review", botName: "Audit-QA-Bot", lane: "review", source: "Board", hitlRequired: false },
    ]);
  });

  it("moves an answered approval to review or back to the inbox", () => {
    const b = boardFromNode([], [item], sessions);
    expect(afterDecision(b, "hitl_1", true)[0]).toMatchObject({ lane: "review", hitlRequired: false });
    expect(afterDecision(b, "hitl_1", false)[0]).toMatchObject({ lane: "inbox", hitlRequired: false });
  });

  it("advances never past done and never an approval", () => {
    expect(nextLane("inbox")).toBe("active");
    expect(nextLane("done")).toBe("done");
    expect(DEMO.cards.filter(canAdvance).map((c) => c.id)).toEqual(["card-1", "card-2", "card-4"]);
  });

  it.each([
    [0, 500, 1500, { back: false, forward: true }],
    [4, 500, 1500, { back: false, forward: true }],
    [5, 500, 1500, { back: true, forward: true }],
    [996, 500, 1500, { back: true, forward: false }],
    [995, 500, 1500, { back: true, forward: true }],
  ])("scroll buttons at %d", (left, cw, sw, want) => {
    expect(scrollable(left, cw, sw)).toEqual(want);
  });
});

describe("chat", () => {
  it("trims prompts and ignores empty ones", () => {
    expect(promptText("  fix it \n")).toBe("fix it");
    expect(promptText(" \n\t")).toBeNull();
  });
  it("numbers the operator's event after the last one", () => {
    expect(operatorEvent(DEMO.events, "s", "go", 9)).toEqual({
      seq: 6, session_id: "s", kind: "text_delta", payload: { role: "operator", text: "go" }, created_at: 9,
    });
  });
  it("formats the cost in dollars", () => {
    expect(formatCost(4)).toBe("$0.04");
    expect(formatCost(12345)).toBe("$123.45");
  });
  it("adds a node event once", () => {
    const ev = { seq: 1, session_id: "s", kind: "text_delta", payload: { text: "a" }, created_at: 1 };
    expect(addEvent(addEvent([], ev), ev)).toHaveLength(1);
  });
  it.each([
    [{ kind: "text_delta", payload: { text: "hello" } }, "hello"],
    [{ kind: "text_delta", payload: { subtype: "init" } }, null],
    [{ kind: "tool_call", payload: { name: "Bash", args: { c: 1 } } }, 'Bash {"c":1}'],
    [{ kind: "account_failover", payload: { from_slot: "a", to_slot: "b" } }, "a → b"],
    [{ kind: "hitl_request", payload: { title: "Run?" } }, "Run?"],
    [{ kind: "usage", payload: {} }, null],
    [{ kind: "thinking", payload: { text: "weighing it" } }, "weighing it"],
    [{ kind: "thinking", payload: { type: "system", subtype: "init", cwd: "/w", tools: ["Bash"] } }, null],
    [
      {
        kind: "thinking",
        payload: { type: "assistant", message: { content: [{ type: "tool_use", id: "t1", name: "Bash", input: { command: "make" } }] } },
      },
      'Bash {"command":"make"}',
    ],
    [{ kind: "thinking", payload: { type: "assistant", message: { content: [{ type: "image" }] } } }, null],
  ])("shows %j as %j", (e, want) => {
    expect(eventText({ seq: 1, session_id: "s", created_at: 0, ...e })).toBe(want);
  });
  it("puts a session first, replacing one with the same id", () => {
    const a = { ...DEMO.sessions[0], id: "a" };
    const b = { ...DEMO.sessions[0], id: "b" };
    expect(putFirst([a, b], { ...b, title: "new" }).map((s) => [s.id, s.title])).toEqual([
      ["b", "new"],
      ["a", a.title],
    ]);
  });
});

it("toasts: at most 8 held, a known id replaced in place", () => {
  let l = Array.from({ length: 9 }, (_, i) => ({ id: `t${i}`, kind: "info" as const, text: String(i) }))
    .reduce((acc, x) => pushToast(acc, x), [] as ReturnType<typeof pushToast>);
  expect(l.map((x) => x.id)).toEqual(["t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"]);
  l = pushToast(l, { id: "t3", kind: "error", text: "x" });
  expect(l[2]).toEqual({ id: "t3", kind: "error", text: "x" });
  expect(l).toHaveLength(8);
});
