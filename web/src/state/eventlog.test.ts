import { describe, expect, it } from "vitest";
import { EventLog } from "./eventlog";

const ev = (seq: number, session_id = "s", text = `line ${seq}`) => ({
  seq, session_id, kind: "text_delta", payload: { text }, created_at: seq,
});

describe("event log", () => {
  it("keeps one ordered transcript per session, each event once, prompts where they were sent", () => {
    const log = new EventLog();
    log.add(ev(10));
    log.addPrompt("s", "first prompt", 11);
    log.add(ev(12));
    log.add(ev(13, "other"));
    log.add(ev(12)); // a reconnect repeats it
    // History read later lands before what streamed in.
    for (const e of [ev(3), ev(5), ev(10)]) log.add(e);
    expect(log.items("s").map((i) => i.text)).toEqual(["line 3", "line 5", "line 10", "first prompt", "line 12"]);
    expect(log.items("other").map((i) => i.text)).toEqual(["line 13"]);
    expect(log.items("new")).toEqual([]);
    expect(log.lastSeq("s")).toBe(12);
    expect(log.lastSeq("nothing")).toBe(0);
    expect(log.received).toBe(5);
  });

  it("moves prompts to the session the node chose, and hides events with nothing to show", () => {
    const log = new EventLog();
    log.addPrompt("", "go", 1);
    log.add({ seq: 7, session_id: "ses_1", kind: "cost_update", payload: { cost_cents: 2 }, created_at: 2 });
    log.movePrompts("", "ses_1");
    expect(log.items("").length).toBe(0);
    expect(log.items("ses_1").map((i) => [i.kind, i.text])).toEqual([["prompt", "go"]]);
    expect(log.lastSeq("ses_1")).toBe(7);
  });

  it("appends 100,000 events in linear time", () => {
    const log = new EventLog();
    const t0 = performance.now();
    for (let i = 1; i <= 100_000; i++) log.add(ev(i));
    expect(log.items("s").length).toBe(100_000);
    // A copy per event would take minutes; a constant-time append, well
    // under a second even on a loaded machine.
    expect(performance.now() - t0).toBeLessThan(5000);
  });
});
