import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DesktopClient,
  type DesktopBridge,
  type SidecarConnectionInfo,
  checkLoopbackURL,
  hotkeyLabelFor,
  tokenSubprotocol,
} from "./client";

const TOKEN = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="; // 32 bytes of 0x42

function conn(over: Partial<SidecarConnectionInfo> = {}): SidecarConnectionInfo {
  return {
    running: true,
    addr: "127.0.0.1:4100",
    port: 4100,
    ws_url: "ws://127.0.0.1:4100/v1/ws",
    ndjson_url: "http://127.0.0.1:4100/v1/ndjson",
    token: TOKEN,
    pid: 7,
    binary_path: "/usr/bin/orv",
    last_error: null,
    protocols: ["websocket", "ndjson"],
    mode: "local_only",
    ...over,
  };
}

function fakeFetch(status: number, body: string) {
  return vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => new Response(body, { status }));
}

function clientWith(fetchFn: typeof fetch, c: SidecarConnectionInfo = conn()) {
  const client = new DesktopClient({ fetch: fetchFn, platform: "Linux x86_64", target: new EventTarget() as Window });
  client.connection = c;
  return client;
}

afterEach(() => vi.useRealTimers());

describe("callRpc", () => {
  it("sends one NDJSON line with the bearer token and counts ids across requests", async () => {
    const f = fakeFetch(200, '{"jsonrpc":"2.0","id":1,"result":[1]}\n');
    const c = clientWith(f as unknown as typeof fetch);
    expect(await c.callRpc("session.list")).toEqual({ live: true, result: [1] });
    await c.callRpc("worktree.list", { a: 1 });
    const [url, init] = f.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:4100/v1/ndjson");
    expect(init?.method).toBe("POST");
    expect(init?.redirect).toBe("error");
    expect(init?.headers).toEqual({ Authorization: "Bearer " + TOKEN, "Content-Type": "application/x-ndjson" });
    expect(init?.body).toBe('{"jsonrpc":"2.0","id":1,"method":"session.list","params":{}}\n');
    expect(f.mock.calls[1][1]?.body).toBe('{"jsonrpc":"2.0","id":2,"method":"worktree.list","params":{"a":1}}\n');
  });

  it.each([
    ["two lines: the first counts", 200, '{"result":"a"}\n{"result":"b"}', { live: true, result: "a" }],
    ["empty body", 200, "", { live: true, result: undefined }],
    ["HTTP status", 401, "unauthorized", { live: true, error: "Sidecar RPC HTTP 401" }],
    ["array", 200, "[1,2]", { live: true, error: "Invalid JSON-RPC response object" }],
    ["number", 200, "7", { live: true, error: "Invalid JSON-RPC response object" }],
    ["error message", 200, '{"error":{"code":-32000,"message":"runtime: unknown method"}}', { live: true, error: "runtime: unknown method" }],
    ["empty error message", 200, '{"error":{"code":1,"message":""}}', { live: true, error: "Sidecar RPC error" }],
    ["null error is no error", 200, '{"error":null,"result":{"ok":true}}', { live: true, result: { ok: true } }],
    ["id not compared", 200, '{"id":99,"result":3}', { live: true, result: 3 }],
  ])("reply: %s", async (_name, status, body, want) => {
    const c = clientWith(fakeFetch(status, body) as unknown as typeof fetch);
    expect(await c.callRpc("x")).toEqual(want);
  });

  it("a live node's broken reply is an error of a live node, never an absent node", async () => {
    const c = clientWith(fakeFetch(200, "<html>") as unknown as typeof fetch);
    const out = await c.callRpc("x");
    expect(out.live).toBe(true);
    expect(out.error).toMatch(/^Invalid JSON-RPC response: /);
  });

  it("a transport failure is not live and still uses up its id", async () => {
    const f = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    const c = clientWith(f as unknown as typeof fetch);
    expect(await c.callRpc("x")).toEqual({ live: false, error: "Failed to fetch" });
    expect(c.rpcSequence).toBe(2);
  });

  it("gives up after the method's time-out", async () => {
    vi.useFakeTimers();
    const f = vi.fn(
      (_u: unknown, init?: RequestInit) =>
        new Promise<Response>((_res, rej) => init?.signal?.addEventListener("abort", () => rej(new Error("aborted")))),
    );
    const c = new DesktopClient({ fetch: f as unknown as typeof fetch, rpcTimeoutMs: (m) => (m === "test.run" ? 300_000 : 1000) });
    c.connection = conn();
    const quick = c.callRpc("session.list");
    const slow = c.callRpc("test.run");
    let slowDone = false;
    void slow.then(() => (slowDone = true));
    await vi.advanceTimersByTimeAsync(1000);
    expect(await quick).toEqual({ live: false, error: "Sidecar RPC session.list timed out after 1 s" });
    expect(slowDone).toBe(false);
    await vi.advanceTimersByTimeAsync(300_000);
    expect((await slow).error).toMatch(/test\.run timed out/);
  });

  it.each([
    ["not running", conn({ running: false })],
    ["no URL", conn({ ndjson_url: null })],
    ["no token", conn({ token: null })],
  ])("sends nothing when %s", async (_n, c) => {
    const f = fakeFetch(200, "{}");
    expect(await clientWith(f as unknown as typeof fetch, c).callRpc("x")).toEqual({ live: false });
    expect(f).not.toHaveBeenCalled();
  });

  it("refuses a non-loopback URL before sending", async () => {
    const f = fakeFetch(200, "{}");
    const c = clientWith(f as unknown as typeof fetch, conn({ ndjson_url: "http://localhost:4100/v1/ndjson" }));
    expect(await c.callRpc("x")).toEqual({
      live: false,
      error: "Refused non-loopback sidecar URL: hostname must be 127.0.0.1, got localhost",
    });
    expect(f).not.toHaveBeenCalled();
    expect(c.rpcSequence).toBe(1);
  });
});

describe("loopback rule", () => {
  it.each([
    ["", "control characters or empty"],
    ["http://127.0.0.1:1/v1/\n", "control characters or empty"],
    ["not a url", "malformed"],
    ["https://127.0.0.1:4100/v1/ndjson", "disallowed scheme https:"],
    ["http://localhost:4100/v1/ndjson", "hostname must be 127.0.0.1, got localhost"],
    ["http://127.0.0.2:4100/v1/ndjson", "hostname must be 127.0.0.1, got 127.0.0.2"],
    ["http://u:p@127.0.0.1:4100/v1/ndjson", "embedded credentials disallowed"],
    ["http://127.0.0.1/v1/ndjson", "invalid loopback port"],
    ["http://127.0.0.1:4100/ndjson", "path must start with /v1/"],
  ])("%s", (url, text) => {
    expect(checkLoopbackURL(url, "http:")).toBe("Refused non-loopback sidecar URL: " + text);
  });
  it("passes the node's URLs and names the WS prefix", () => {
    expect(checkLoopbackURL(" http://127.0.0.1:65535/v1/ndjson ", "http:")).toBeNull();
    expect(checkLoopbackURL("ws://127.0.0.1:4100/v1/ws", "ws:")).toBeNull();
    expect(checkLoopbackURL("http://127.0.0.1:4100/v1/ws", "ws:")).toBe(
      "Refused non-loopback sidecar WS URL: disallowed scheme http:",
    );
  });
});

it("offers the token as URL-safe Base64 without padding", () => {
  expect(tokenSubprotocol("+/8A/w==")).toBe("orv-token.-_8A_w");
  expect(tokenSubprotocol(TOKEN)).toBe("orv-token.QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI");
});

it.each([
  ["MacIntel", "", "Cmd+Shift+Esc"],
  ["iPhone", "", "Cmd+Shift+Esc"],
  ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X)", "Cmd+Shift+Esc"],
  ["Linux x86_64", "Macintosh", "Ctrl+Shift+Esc"],
  ["", "", "Ctrl+Shift+Esc"],
])("hotkey label for %s / %s", (platform, ua, want) => {
  expect(hotkeyLabelFor(platform, ua)).toBe(want);
});

describe("without the shell", () => {
  it("works on local values and makes no request", async () => {
    const f = fakeFetch(200, "{}");
    const c = new DesktopClient({ fetch: f as unknown as typeof fetch, platform: "MacIntel" });
    expect((await c.connect()).running).toBe(false);
    const st = await c.desktopStatus();
    expect(st.platform).toBe("macos");
    expect(st.prevent_sleep).toEqual({ active: false, backend: "macos-caffeinate", pid: null });
    expect(await c.togglePreventSleep(true)).toEqual({ active: true, backend: "macos-caffeinate", pid: 40120 });
    expect(await c.callRpc("session.list")).toEqual({ live: false });
    const snap = await c.triggerEmergencyStop();
    expect(snap).toMatchObject({ active: true, trigger_count: 1, last_reason: "operator_button" });
    expect((await c.resetEmergencyStop()).active).toBe(false);
    expect(f).not.toHaveBeenCalled();
  });
});

function fakeBridge(over: Partial<Record<string, (args?: Record<string, unknown>) => unknown>> = {}) {
  const handlers = new Map<number, { event: string; cb: (p: unknown) => void }>();
  let next = 1;
  let listenDelay: Promise<void> = Promise.resolve();
  const unlistened: number[] = [];
  const bridge: DesktopBridge = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      const h = over[cmd];
      if (!h) throw `unknown command ${cmd}`;
      return h(args);
    }),
    listen: async (event, cb) => {
      await listenDelay;
      const id = next++;
      handlers.set(id, { event, cb });
      return id;
    },
    unlisten: (_e, id) => {
      unlistened.push(id);
      handlers.delete(id);
    },
  };
  return {
    bridge,
    unlistened,
    emit(event: string, payload: unknown) {
      for (const h of handlers.values()) if (h.event === event) h.cb(payload);
    },
    delayListen(p: Promise<void>) {
      listenDelay = p;
    },
  };
}

describe("with the shell", () => {
  it("desktop status updates the connection and the known toggles", async () => {
    const snap = { active: false, hotkey: "Ctrl+Shift+Esc", trigger_count: 2, last_reason: "x", last_triggered_unix_ms: 5 };
    const fb = fakeBridge({
      get_sidecar_connection: () => conn({ port: 4100 }),
      get_desktop_status: () => ({
        platform: "linux", sidecar_running: true, sidecar_port: 4200, appserver_mode: "relay",
        prevent_sleep: { active: true, backend: "b", pid: 3 }, autostart_enabled: true, emergency_stop: snap,
        os_permissions: {}, hotkey_label: "Ctrl+Shift+Esc",
      }),
    });
    const c = new DesktopClient({ bridge: fb.bridge });
    await c.connect();
    await c.desktopStatus();
    expect(c.connection.port).toBe(4200);
    expect(c.connection.mode).toBe("relay");
    expect(c.connection.token).toBe(TOKEN);
    expect(c.preventSleep).toBe(true);
    expect(c.autostartEnabled).toBe(true);
    expect(c.emergency).toEqual(snap);
  });

  it("a shell failure rejects with the shell's text and invents no halted snapshot", async () => {
    const fb = fakeBridge({
      trigger_emergency_stop: () => {
        throw "emergency stop lock poisoned";
      },
    });
    const target = new EventTarget();
    const c = new DesktopClient({ bridge: fb.bridge, target: target as Window });
    await expect(c.triggerEmergencyStop("header_button")).rejects.toThrow("emergency stop lock poisoned");
    expect(c.emergency.active).toBe(false);

    const got: unknown[] = [];
    const errors: string[] = [];
    const dispose = c.subscribeEmergencyStop((s) => got.push(s), (e) => errors.push(e));
    const ev = new KeyboardEvent("keydown", { key: "Escape", shiftKey: true, ctrlKey: true, cancelable: true });
    target.dispatchEvent(ev);
    await new Promise((r) => setTimeout(r, 0));
    expect(ev.defaultPrevented).toBe(true);
    expect(fb.bridge.invoke).toHaveBeenLastCalledWith("trigger_emergency_stop", { reason: "keyboard_shortcut" });
    expect(errors).toEqual(["emergency stop lock poisoned"]);
    expect(got).toEqual([]);
    expect(c.emergency.active).toBe(false);
    dispose();
  });

  it("the server probe goes to the shell, and is null without it", async () => {
    const result = { ok: false, url: "x", error_code: "invalid_url", error: "Malformed server URL" };
    const fb = fakeBridge({ probe_server_info: () => result });
    const c = new DesktopClient({ bridge: fb.bridge, target: new EventTarget() as Window });
    expect(await c.probeServerInfo("x")).toEqual(result);
    expect(fb.bridge.invoke).toHaveBeenLastCalledWith("probe_server_info", { url: "x" });
    expect(await new DesktopClient({ target: new EventTarget() as Window }).probeServerInfo("x")).toBeNull();
  });

  it("computer-use commands go to the shell with their request, and are null without it", async () => {
    const action = { kind: "click" as const, x: 10, y: 20, button: "left" as const };
    const fb = fakeBridge({
      capture_accessibility_tree: () => ({ nodes: [] }),
      capture_screen_frame: () => ({ byte_len: 1 }),
      register_computer_use_approval: () => ({ approval_id: "execpol_1" }),
      execute_computer_action: () => ({ executed: true }),
    });
    const c = new DesktopClient({ bridge: fb.bridge, target: new EventTarget() as Window });
    await c.captureAccessibilityTree();
    await c.captureScreenFrame();
    const reg = { action, window_title: "Editor", bundle_id: "com.example.app", target_summary: "Save" };
    await c.registerComputerUseApproval(reg);
    const exe = { approval_id: "execpol_1", window_title: "Editor", bundle_id: "com.example.app", action };
    await c.executeComputerAction(exe);
    expect(vi.mocked(fb.bridge.invoke).mock.calls).toEqual([
      ["capture_accessibility_tree", undefined],
      ["capture_screen_frame", undefined],
      ["register_computer_use_approval", { request: reg }],
      ["execute_computer_action", { request: exe }],
    ]);
    const none = new DesktopClient({ target: new EventTarget() as Window });
    expect([
      await none.captureAccessibilityTree(), await none.captureScreenFrame(), await none.registerComputerUseApproval(reg),
      await none.executeComputerAction(exe),
    ]).toEqual([null, null, null, null]);
  });

  it("an execution is waited for well past the shell's own bounds before the page gives up", async () => {
    vi.useFakeTimers();
    const c = new DesktopClient({ bridge: { invoke: () => new Promise(() => {}) }, target: new EventTarget() as Window });
    const action = { kind: "click" as const, x: 1, y: 2, button: "left" as const };
    let settled = false;
    const p = c.executeComputerAction({ approval_id: "a", window_title: "w", bundle_id: "b", action });
    p.then(() => (settled = true), () => (settled = true));
    const check = expect(p).rejects.toThrow("execute_computer_action timed out after 60 s");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(45_000);
    await check;
  });

  it("shell commands time out", async () => {
    vi.useFakeTimers();
    const c = new DesktopClient({
      bridge: { invoke: () => new Promise(() => {}) },
      shellTimeoutMs: () => 2000,
    });
    const p = c.connect();
    const check = expect(p).rejects.toThrow("get_sidecar_connection timed out after 2 s");
    await vi.advanceTimersByTimeAsync(2000);
    await check;
  });

  it("the chord needs Escape, Shift and Meta or Control; disposal removes it", async () => {
    const snap = { active: true, hotkey: "Cmd+Shift+Esc", trigger_count: 1, last_reason: "keyboard_shortcut", last_triggered_unix_ms: 1 };
    const fb = fakeBridge({ trigger_emergency_stop: () => snap });
    const target = new EventTarget();
    const c = new DesktopClient({ bridge: fb.bridge, target: target as Window, platform: "MacIntel" });
    const got: unknown[] = [];
    const dispose = c.subscribeEmergencyStop((s) => got.push(s));
    const press = (init: KeyboardEventInit) => target.dispatchEvent(new KeyboardEvent("keydown", { cancelable: true, ...init }));
    press({ key: "Escape", shiftKey: true });
    press({ key: "Enter", shiftKey: true, metaKey: true });
    press({ key: "Escape", shiftKey: true, metaKey: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([snap]);
    dispose();
    press({ key: "Escape", shiftKey: true, ctrlKey: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toHaveLength(1);
  });

  it("events reach the handler until disposal; a listen finishing after disposal is undone", async () => {
    const fb = fakeBridge();
    const c = new DesktopClient({ bridge: fb.bridge, target: new EventTarget() as Window });
    const got: unknown[] = [];
    const dispose = c.subscribeEmergencyStopErrors((f) => got.push(f));
    await new Promise((r) => setTimeout(r, 0));
    fb.emit("orv://emergency-stop-error", { method: "shutdown_all", error: "boom" });
    dispose();
    fb.emit("orv://emergency-stop-error", { method: "late", error: "dropped" });
    expect(got).toEqual([{ method: "shutdown_all", error: "boom" }]);
    expect(fb.unlistened).toEqual([1]);

    let release!: () => void;
    fb.delayListen(new Promise<void>((r) => (release = r)));
    const early = c.subscribeEmergencyStopErrors(() => got.push("never"));
    early();
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(fb.unlistened).toEqual([1, 2]);
    fb.emit("orv://emergency-stop-error", { method: "m", error: "e" });
    expect(got).toHaveLength(1);
  });
});

describe("session event stream", () => {
  class FakeWS {
    static last: FakeWS;
    readyState = 0;
    sent: string[] = [];
    closed = false;
    onopen: (() => void) | null = null;
    onmessage: ((m: { data: unknown }) => void) | null = null;
    onerror: (() => void) | null = null;
    onclose: (() => void) | null = null;
    constructor(public url: string, public protocols: string[]) {
      FakeWS.last = this;
    }
    send(s: string) {
      this.sent.push(s);
    }
    close() {
      this.closed = true;
    }
  }

  it("offers orv.v1 and the token, subscribes, and hands on events in seconds", () => {
    const c = new DesktopClient({ WebSocket: FakeWS as unknown as typeof WebSocket });
    c.connection = conn();
    const events: unknown[] = [];
    const states: unknown[] = [];
    const dispose = c.subscribeSessionEvents((e) => events.push(e), (open, err) => states.push([open, err]));
    const ws = FakeWS.last;
    expect(ws.url).toBe("ws://127.0.0.1:4100/v1/ws");
    expect(ws.protocols).toEqual(["orv.v1", tokenSubprotocol(TOKEN)]);
    ws.readyState = 1;
    ws.onopen!();
    expect(JSON.parse(ws.sent[0])).toEqual({ jsonrpc: "2.0", id: 1, method: "session.subscribe", params: {} });
    ws.onmessage!({ data: '{"jsonrpc":"2.0","id":1,"result":{"subscription_id":"s1"}}' });
    ws.onmessage!({ data: "not json" });
    ws.onmessage!({
      data: JSON.stringify({
        jsonrpc: "2.0", method: "session.event",
        params: { seq: 3, session_id: "ses_1", kind: "text_delta", payload: { text: "hi" }, created_at: 1765800000123 },
      }),
    });
    expect(states).toEqual([[true, undefined]]);
    expect(events).toEqual([{ seq: 3, session_id: "ses_1", kind: "text_delta", payload: { text: "hi" }, created_at: 1765800000 }]);
    dispose();
    expect(ws.closed).toBe(true);
    ws.onmessage!({ data: JSON.stringify({ method: "session.event", params: { seq: 4 } }) });
    expect(events).toHaveLength(1);
  });

  it("opens nothing for a non-loopback WS URL", () => {
    FakeWS.last = undefined as unknown as FakeWS;
    const c = new DesktopClient({ WebSocket: FakeWS as unknown as typeof WebSocket });
    c.connection = conn({ ws_url: "ws://example.com:80/v1/ws" });
    const states: unknown[] = [];
    c.subscribeSessionEvents(() => {}, (o, e) => states.push([o, e]));
    expect(FakeWS.last).toBeUndefined();
    expect(states).toEqual([[false, "Refused non-loopback sidecar WS URL: hostname must be 127.0.0.1, got example.com"]]);
  });
});

describe("session event stream through a worker", () => {
  // A worker stand-in: records what it is told; the test answers for it.
  class FakeWorker {
    told: unknown[] = [];
    terminated = false;
    onmessage: ((m: { data: unknown }) => void) | null = null;
    onerror: ((e: { preventDefault?: () => void }) => void) | null = null;
    postMessage(m: unknown) {
      this.told.push(m);
    }
    terminate() {
      this.terminated = true;
    }
  }
  class QuietWS {
    static made = 0;
    onopen = null;
    onmessage = null;
    onerror = null;
    onclose = null;
    readyState = 0;
    constructor() {
      QuietWS.made++;
    }
    send() {}
    close() {}
  }

  it("hands on the worker's batches and state, and tells it to close", () => {
    const w = new FakeWorker();
    const c = new DesktopClient({ makeStreamWorker: () => w as unknown as Worker, WebSocket: QuietWS as unknown as typeof WebSocket });
    c.connection = conn();
    const batches: unknown[][] = [];
    const states: unknown[] = [];
    const stop = c.subscribeSessionEventBatches((evs) => batches.push(evs), (open, err) => states.push([open, err]));
    expect(w.told[0]).toMatchObject({ type: "open", url: "ws://127.0.0.1:4100/v1/ws", protocols: ["orv.v1", tokenSubprotocol(TOKEN)] });
    w.onmessage!({ data: { type: "state", open: true } });
    w.onmessage!({ data: { type: "events", events: [{ seq: 1, session_id: "s", kind: "text_delta", payload: null, created_at: 1, text: "a" }, { seq: 2, session_id: "s", kind: "done", payload: null, created_at: 1, text: "" }] } });
    expect(states).toEqual([[true, undefined]]);
    expect(batches).toHaveLength(1);
    expect(batches[0]).toHaveLength(2);
    stop();
    expect(w.told.at(-1)).toEqual({ type: "close" });
    w.onmessage!({ data: { type: "events", events: [{ seq: 3 }] } });
    expect(batches).toHaveLength(1); // nothing after disposal
    expect(QuietWS.made).toBe(0); // the page never opened a socket itself
  });

  it("reads the stream itself when the worker cannot load", () => {
    QuietWS.made = 0;
    const w = new FakeWorker();
    const c = new DesktopClient({ makeStreamWorker: () => w as unknown as Worker, WebSocket: QuietWS as unknown as typeof WebSocket });
    c.connection = conn();
    c.subscribeSessionEventBatches(() => {});
    w.onerror!({ preventDefault: () => {} });
    expect(w.terminated).toBe(true);
    expect(QuietWS.made).toBe(1);
  });
});

describe("git wrappers", () => {
  it("refuse before sending and send the message trimmed", async () => {
    const f = fakeFetch(200, '{"result":{}}');
    const c = clientWith(f as unknown as typeof fetch);
    expect((await c.gitCommit("p", "msg", [], "origin/main")).error).toBe(
      "Refused branch: protected branch (main/master) is blocked",
    );
    expect((await c.gitCommit("p", "ok", ["../etc"])).error).toBe(
      "Refused git path: absolute or parent traversal path is disallowed",
    );
    expect((await c.gitPush("p", "feature", "main")).error).toBeUndefined();
    expect(f).toHaveBeenCalledTimes(1);
    await c.gitCommit("p", "  Fix rounding\n\nBody line\n", ["a.go"]);
    expect(JSON.parse(String(f.mock.calls[1][1]?.body)).params).toEqual({
      project_id: "p", message: "Fix rounding\n\nBody line", paths: ["a.go"],
    });
  });
});
