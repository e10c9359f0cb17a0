import { describe, expect, it } from "vitest";
import {
  type DataOutcome,
  EMPTY_TERMINALS,
  NODE_RING_BYTES,
  PtyStream,
  decodeOutput,
  encodeInput,
  newTab,
  noticeDue,
  pollDelay,
  resizeRequest,
  type ResizeState,
  takeResize,
  stripAnsi,
  terminalsReducer,
} from "./terminals";

describe("terminal tabs", () => {
  it("closing the active tab activates the first remaining one; closing another keeps the active", () => {
    let s = EMPTY_TERMINALS;
    for (const n of [1, 2, 3]) s = terminalsReducer(s, { type: "added", tab: newTab(n, `node-${n}`, undefined, undefined, 1000) });
    const [a, b, c] = s.tabs.map((t) => t.id);
    expect(s.active).toBe(c);
    expect(s.opened).toBe(3);
    s = terminalsReducer(s, { type: "closed", id: a });
    expect(s.active).toBe(c);
    s = terminalsReducer(s, { type: "closed", id: c });
    expect(s.active).toBe(b);
    s = terminalsReducer(s, { type: "closed", id: b });
    expect(s).toMatchObject({ tabs: [], active: "" });
    // The count goes on: the next tab is number 4, not a second "tab-1".
    expect(terminalsReducer(s, { type: "added", tab: newTab(s.opened + 1, null) }).tabs[0].title).toBe("tab-4");
  });

  it("takeover flips only its tab; an ended tab keeps its first reason", () => {
    let s = terminalsReducer(EMPTY_TERMINALS, { type: "added", tab: newTab(1, "n1") });
    s = terminalsReducer(s, { type: "added", tab: newTab(2, "n2") });
    const [a, b] = s.tabs.map((t) => t.id);
    s = terminalsReducer(s, { type: "takeover", id: a });
    expect(s.tabs.map((t) => t.humanTakeover)).toEqual([false, true]);
    s = terminalsReducer(s, { type: "ended", id: b, reason: "runtime: pty not found" });
    s = terminalsReducer(s, { type: "ended", id: b, reason: "later" });
    expect(s.tabs[1].ended).toBe("runtime: pty not found");
  });

  it("a new tab takes the widget's size, or 80 x 18 when it reports none or nonsense", () => {
    expect(newTab(1, null, 120, 40)).toMatchObject({ cols: 120, rows: 40, humanTakeover: true, ended: null });
    for (const [c, r] of [[undefined, undefined], [0, 0], [NaN, 5.5], [513, -1]] as const) {
      expect(newTab(1, null, c, r)).toMatchObject({ cols: 80, rows: 18 });
    }
  });

  it("resizes go only to running node terminals, with sizes the node takes, and only on a change", () => {
    const node = newTab(1, "abc");
    const cases: [Parameters<typeof resizeRequest>, ReturnType<typeof resizeRequest>][] = [
      [[node, 100, 30], { id: "abc", cols: 100, rows: 30 }],
      [[node, 100, 30, { cols: 100, rows: 30 }], null],
      [[newTab(1, null), 100, 30], null], // a local tab: nothing to tell the node
      [[{ ...node, ended: "gone" }, 100, 30], null],
      [[node, 0, 30], null], // a hidden widget measures 0
      [[node, NaN, 30], null],
      [[node, 513, 30], null],
      [[undefined, 100, 30], null],
    ];
    for (const [args, want] of cases) expect(resizeRequest(...args)).toEqual(want);
  });

  it("resizes go one at a time, and the node ends at the size wanted last", () => {
    const node = newTab(1, "abc");
    const st: ResizeState = {};
    expect(takeResize(node, st)).toBeNull(); // nothing fitted yet
    st.wanted = { cols: 100, rows: 39 };
    expect(takeResize(node, st)).toEqual({ id: "abc", cols: 100, rows: 39 });
    // The panel grows on while that call is on its way: nothing is sent
    // beside it.
    st.wanted = { cols: 100, rows: 45 };
    expect(takeResize(node, st)).toBeNull();
    // Its answer came: the size wanted meanwhile goes, then nothing more.
    st.resizing = false;
    expect(takeResize(node, st)).toEqual({ id: "abc", cols: 100, rows: 45 });
    st.resizing = false;
    expect(takeResize(node, st)).toBeNull();
    // Back to a size sent before: that is a change too.
    st.wanted = { cols: 100, rows: 39 };
    expect(takeResize(node, st)).toEqual({ id: "abc", cols: 100, rows: 39 });
  });

  it("the read-only notice shows once per two seconds", () => {
    let last: number | null = null;
    const shown: number[] = [];
    for (const at of [0, 500, 1999, 2000, 2100, 5000]) {
      const r = noticeDue(last, at);
      last = r.last;
      if (r.show) shown.push(at);
    }
    expect(shown).toEqual([0, 2000, 5000]);
  });
});

describe("terminal bytes", () => {
  it("input is standard Base64 of its UTF-8 bytes, and output decodes back", () => {
    expect(encodeInput("é")).toBe("w6k=");
    expect(encodeInput("echo hi\r")).toBe("ZWNobyBoaQ0=");
    const text = "日本 ✓ 🚀\u0003";
    expect(new TextDecoder().decode(decodeOutput(encodeInput(text)))).toBe(text);
    expect(decodeOutput("not base64!").length).toBe(0);
    // Large pastes do not overflow the argument list of fromCharCode.
    const big = "x".repeat(200_000);
    expect(decodeOutput(encodeInput(big)).length).toBe(200_000);
  });

  it("the plain view drops colours, titles and cursor moves", () => {
    expect(stripAnsi("\u001b]0;title\u0007\u001b[1;32mok\u001b[0m\r\n\u001b[2Kline\rover")).toBe("ok\nlineover");
  });

  it("polls back off while quiet, and slow down in a hidden page", () => {
    expect([0, 1, 2, 5, 50].map((n) => pollDelay(n, false))).toEqual([8, 16, 32, 250, 250]);
    expect(pollDelay(0, true)).toBe(1000);
  });
});

// A stream over a scripted node: each call is answered when the test says.
function harness() {
  const calls: { data: string; answer: (o: DataOutcome) => Promise<void> }[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const events: string[] = [];
  const writes: { bytes: Uint8Array; done: () => void }[] = [];
  const stream = new PtyStream({
    call: (data) =>
      new Promise((resolve) => {
        calls.push({
          data,
          answer: async (o) => {
            resolve(o);
            await Promise.resolve();
            await Promise.resolve();
          },
        });
      }),
    sink: {
      write: (bytes, done) => {
        writes.push({ bytes, done });
        events.push(`write ${new TextDecoder().decode(bytes.subarray(0, 20))}`);
      },
      skipped: () => events.push("skipped"),
      error: (t) => events.push(`error ${t}`),
      ended: (t) => events.push(`ended ${t}`),
    },
    setTimer: (fn, ms) => {
      const t = { fn, ms };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      const i = timers.indexOf(t as (typeof timers)[number]);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const fire = () => {
    const t = timers.shift();
    if (!t) throw new Error("no timer armed");
    t.fn();
    return t.ms;
  };
  const out = (text: string): DataOutcome => ({ live: true, result: { data: encodeInput(text), dropped: 0 } });
  return { stream, calls, timers, events, writes, fire, out };
}

describe("PtyStream", () => {
  it("keeps one pty.data in flight, sends the keys typed meanwhile together, and waits for the widget", async () => {
    const h = harness();
    h.stream.start();
    h.fire();
    expect(h.calls.map((c) => c.data)).toEqual([""]);
    h.stream.send("ec");
    h.stream.send("ho hi\r");
    expect(h.timers).toHaveLength(0); // nothing more while the first is out
    await h.calls[0].answer(h.out("$ "));
    expect(h.events).toEqual(["write $ "]);
    expect(h.timers).toHaveLength(0); // the widget has not taken it yet
    h.writes[0].done();
    h.fire();
    expect(h.calls[1].data).toBe(encodeInput("echo hi\r"));
    await h.calls[1].answer(h.out("echo hi\r\nhi\r\n"));
    h.writes[1].done();
    h.fire();
    // Quiet answers: the next poll comes later each time.
    const gaps: number[] = [];
    for (let i = 2; i < 6; i++) {
      await h.calls[i].answer({ live: true, result: { data: "", dropped: 0 } });
      gaps.push(h.fire());
    }
    expect(gaps).toEqual([8, 16, 32, 64]);
    // A key resets the pace.
    await h.calls[6].answer({ live: true, result: { data: "", dropped: 0 } });
    h.stream.send("x");
    expect(h.fire()).toBe(0);
    // An answer to keys without their echo yet: asked again at once.
    await h.calls[7].answer({ live: true, result: { data: "", dropped: 0 } });
    expect(h.fire()).toBe(0);
    await h.calls[8].answer({ live: true, result: { data: "", dropped: 0 } });
    expect(h.fire()).toBe(8);
  });

  it("says when an answer carries a whole ring (older output was skipped)", async () => {
    const h = harness();
    h.stream.start();
    h.fire();
    await h.calls[0].answer(h.out("9".repeat(NODE_RING_BYTES)));
    expect(h.events[0]).toBe("skipped");
    h.writes[0].done();
    h.fire();
    await h.calls[1].answer(h.out("9".repeat(NODE_RING_BYTES - 1)));
    expect(h.events.filter((e) => e === "skipped")).toHaveLength(1);
  });

  it("stops when the node no longer has the terminal; other errors are shown and retried", async () => {
    const h = harness();
    h.stream.start();
    h.fire();
    await h.calls[0].answer({ live: true, error: "pty: write timed out: 10 of 20 bytes written" });
    expect(h.events).toEqual(["error pty: write timed out: 10 of 20 bytes written"]);
    expect(h.fire()).toBe(250);
    await h.calls[1].answer({ live: false, error: "Sidecar loopback RPC transport error" });
    expect(h.fire()).toBe(500);
    expect(h.events).toHaveLength(1); // one line per run of failures
    await h.calls[2].answer({ live: true, error: "runtime: pty not found" });
    expect(h.events.at(-1)).toBe("ended runtime: pty not found");
    expect(h.timers).toHaveLength(0);
    h.stream.send("ignored");
    expect(h.timers).toHaveLength(0);
    expect(h.stream.running).toBe(false);
  });

  it("an answer that comes after stop writes nothing", async () => {
    const h = harness();
    h.stream.start();
    h.fire();
    h.stream.stop();
    await h.calls[0].answer(h.out("late"));
    expect(h.events).toEqual([]);
  });
});
