import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { DesktopClient, type DesktopBridge } from "./desktop/client";

afterEach(cleanup);

const status = (running: boolean) => ({
  platform: "linux", sidecar_running: running, sidecar_port: running ? 4100 : null, appserver_mode: "local_only",
  prevent_sleep: { active: false, backend: "b", pid: null }, autostart_enabled: false,
  emergency_stop: { active: false, hotkey: "Ctrl+Shift+Esc", trigger_count: 0, last_reason: null, last_triggered_unix_ms: null },
  os_permissions: { platform: "linux", accessibility: "granted", screen_recording: "granted", guidance_url: null, guidance_hint: "" },
  hotkey_label: "Ctrl+Shift+Esc",
});

function shell(running: boolean, extra: Record<string, () => unknown> = {}): DesktopBridge {
  const cmds: Record<string, () => unknown> = {
    get_sidecar_connection: () => ({
      running, addr: "127.0.0.1:4100", port: 4100, ws_url: null, ndjson_url: "http://127.0.0.1:4100/v1/ndjson",
      token: "QUJD", pid: 1, binary_path: null, last_error: null, protocols: [], mode: "local_only",
    }),
    get_desktop_status: () => status(running),
    ...extra,
  };
  return {
    invoke: async (c) => {
      if (!cmds[c]) throw `no ${c}`;
      return cmds[c]();
    },
    listen: async () => 1,
    unlisten: () => {},
  };
}

// A node answering each method from a table; the calls are recorded.
function node(answers: Record<string, unknown>) {
  const calls: { method: string; params: Record<string, unknown> }[] = [];
  const f = vi.fn(async (_u: unknown, init?: RequestInit) => {
    const req = JSON.parse(String(init?.body));
    calls.push({ method: req.method, params: req.params });
    const a = answers[req.method];
    const body = a instanceof Error ? { error: { code: 1, message: a.message } } : { result: a ?? [] };
    return new Response(JSON.stringify({ jsonrpc: "2.0", id: req.id, ...body }));
  });
  return { f: f as unknown as typeof fetch, calls };
}

describe("workbench", () => {
  it("without the shell shows marked demo data and sends nothing", async () => {
    const f = vi.fn();
    render(<App client={new DesktopClient({ fetch: f as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    expect(screen.getByTestId("status-badge").textContent).toBe("Interactive Local Preview");
    const waiting = document.querySelector('[data-lane="waiting"]') as HTMLElement;
    fireEvent.click(within(waiting).getByText("Approve"));
    await waitFor(() => expect(document.querySelector('[data-lane="review"] [data-card="card-3"]')).not.toBeNull());
    expect(f).not.toHaveBeenCalled();
  });

  it("with a node shows its lists, even empty, and answers approvals by item id only on success", async () => {
    const n = node({
      "workspace.projects.list": [],
      "session.list": [{ id: "ses_1", project_id: "p", title: "First", status: "idle", cost_cents: 7, bot_id: "bot-core", created_at: 1765800000000, updated_at: 0 }],
      "hitl.list": [{ id: "hitl_9", session_id: "ses_1", kind: "command", title: "Run it?", risk_level: "high", status: "pending" }],
      "board.list": [],
      "hitl.respond": new Error("nodestore: not found"),
    });
    render(<App client={new DesktopClient({ fetch: n.f, bridge: shell(true) })} />);
    await waitFor(() => expect(screen.getByTestId("status-badge").textContent).toBe("Node connected"));
    expect(screen.queryByText("Demo data")).toBeNull();
    expect((screen.getByTestId("project-select") as HTMLSelectElement).textContent).toBe("No projects");
    expect((screen.getByTestId("session-select") as HTMLSelectElement).value).toBe("ses_1");
    expect(n.calls.slice(0, 5).map((c) => c.method).sort()).toEqual(
      ["cli.discover", "session.discover_native", "session.list", "workspace.projects.list", "worktree.list"],
    );
    const card = await waitFor(() => {
      const el = document.querySelector('[data-lane="waiting"] [data-card="hitl_9"]') as HTMLElement;
      expect(el).not.toBeNull();
      return el;
    });
    fireEvent.click(within(card).getByText("Approve"));
    await screen.findByText("hitl.respond: nodestore: not found");
    expect(n.calls.at(-1)).toEqual({ method: "hitl.respond", params: { id: "hitl_9", decision: "approved", note: "" } });
    expect(document.querySelector('[data-lane="waiting"] [data-card="hitl_9"]')).not.toBeNull();
  });

  it("dispatch reports success only after the node confirmed it, and errors otherwise", async () => {
    const n = node({ "bot.dispatch": new Error("agentrun: session already running") });
    render(<App client={new DesktopClient({ fetch: n.f, bridge: shell(true) })} />);
    await waitFor(() => expect(screen.getByTestId("status-badge").textContent).toBe("Node connected"));
    fireEvent.click(screen.getByRole("tab", { name: /Chat/ }));
    fireEvent.change(screen.getByPlaceholderText("Instruct the active Bot or Bot Squad..."), { target: { value: "  go  " } });
    fireEvent.click(screen.getByText("Send to Bot"));
    await screen.findByText("bot.dispatch: agentrun: session already running");
    expect(screen.queryByText(/Dispatched to/)).toBeNull();
    expect(n.calls.at(-1)?.params.prompt).toBe("go");
    expect(screen.queryByText("Cancel Run")).toBeNull();
  });

  it("a failing emergency stop shows the error and no halted banner", async () => {
    const bridge = shell(false, {
      trigger_emergency_stop: () => {
        throw "emergency stop lock poisoned";
      },
    });
    render(<App client={new DesktopClient({ bridge })} />);
    await waitFor(() => expect(screen.getByTestId("status-badge").textContent).toBe("Node offline"));
    await act(async () => fireEvent.click(screen.getByText("Emergency Stop")));
    await screen.findByText("Desktop runtime error: emergency stop lock poisoned");
    expect(screen.queryByText(/EMERGENCY STOP ACTIVE/)).toBeNull();
    expect(screen.getByText("Emergency Stop").closest("button")?.getAttribute("aria-pressed")).toBe("false");
  });

  it("tab lists move with the arrow keys, wrapping, and Home/End", async () => {
    render(<App client={new DesktopClient({ fetch: vi.fn() as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    const board = screen.getByRole("tab", { name: /Board/ });
    board.focus();
    const selected = () => screen.getAllByRole("tab", { selected: true }).map((x) => x.textContent?.trim());
    fireEvent.keyDown(board, { key: "ArrowLeft" });
    expect(selected()).toContain("Chat");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(selected()).toContain("Board");
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(selected()).toContain("Chat");
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(selected()).toContain("Board");
  });

  it("drops start-up answers that arrive after unmount", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const methods: string[] = [];
    const f = vi.fn(async (_u: unknown, init?: RequestInit) => {
      const req = JSON.parse(String(init?.body));
      methods.push(req.method);
      await gate;
      return new Response(JSON.stringify({ id: req.id, result: [] }));
    });
    delete document.documentElement.dataset.ready;
    const view = render(<App client={new DesktopClient({ fetch: f as unknown as typeof fetch, bridge: shell(true) })} />);
    await waitFor(() => expect(methods).toHaveLength(5));
    view.unmount();
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(methods).toHaveLength(5); // the board is never loaded
    expect(document.documentElement.dataset.ready).toBeUndefined();
  });

  it("the shell's emergency events show the banner and its errors a toast; Resume clears it", async () => {
    const handlers = new Map<string, (p: unknown) => void>();
    const snap = { active: true, hotkey: "Ctrl+Shift+Esc", trigger_count: 1, last_reason: null, last_triggered_unix_ms: 5 };
    const bridge = shell(false, { reset_emergency_stop: () => ({ ...snap, active: false }) });
    bridge.listen = async (event, cb) => {
      handlers.set(event, cb);
      return handlers.size;
    };
    render(<App client={new DesktopClient({ bridge })} />);
    // The emergency stop, its errors, and the context panel's captured elements.
    await waitFor(() => expect([...handlers.keys()].sort()).toEqual(["orv://emergency-stop", "orv://emergency-stop-error", "orv://quib-element"]));
    act(() => handlers.get("orv://emergency-stop")!(snap));
    screen.getByText("EMERGENCY STOP ACTIVE \u2014 All Computer-Use & Bot write actions halted immediately");
    expect(screen.getByText("Halted (Active)").closest("button")?.getAttribute("aria-pressed")).toBe("true");
    act(() => handlers.get("orv://emergency-stop-error")!({ method: "session.cancel_all", error: "node unreachable" }));
    expect((await screen.findByText("session.cancel_all: node unreachable")).closest('[role="alert"]')).not.toBeNull();
    await act(async () => fireEvent.click(screen.getByText("Resume Control")));
    expect(screen.queryByText(/EMERGENCY STOP ACTIVE/)).toBeNull();
    screen.getByText("Emergency Stop");
  });
});

// A WebSocket stand-in: every socket made is kept; the test opens, feeds
// and closes them as the node would.
class FakeSocket {
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen?.();
    });
  }
  send(text: string) {
    this.sent.push(text);
    const req = JSON.parse(text);
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ jsonrpc: "2.0", id: req.id, result: {} }) }));
  }
  emit(ev: Record<string, unknown>) {
    this.onmessage?.({ data: JSON.stringify({ jsonrpc: "2.0", method: "session.event", params: ev }) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
}

describe("node connection", () => {
  const conn = (pid: number, port: number, running = true, last_error: string | null = null) => ({
    running, addr: running ? `127.0.0.1:${port}` : null, port: running ? port : null,
    ws_url: running ? `ws://127.0.0.1:${port}/v1/ws` : null, ndjson_url: running ? `http://127.0.0.1:${port}/v1/ndjson` : null,
    token: running ? "QUJD" : null, pid: running ? pid : null, binary_path: null, last_error, protocols: [], mode: "local_only",
  });
  const running = { id: "ses_1", project_id: "p", title: "Work", status: "running", cost_cents: 0, bot_id: "bot-core", created_at: 1, updated_at: 1 };

  it("after a restart reopens the stream to the new node, catches up and reloads the lists", async () => {
    FakeSocket.made = [];
    let current = conn(1, 4100);
    const bridge = shell(true, {
      get_sidecar_connection: () => current,
      restart_sidecar: () => {
        current = conn(2, 4101);
        return current;
      },
    });
    const n = node({
      "session.list": [running],
      "session.events": [{ seq: 41, session_id: "ses_1", kind: "text_delta", payload: { text: "said while away" }, created_at: 1765800000000 }],
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<App client={new DesktopClient({ fetch: n.f, bridge, WebSocket: FakeSocket as unknown as typeof WebSocket })} />);
    await waitFor(() => expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://127.0.0.1:4100/v1/ws"]));
    await waitFor(() => expect((screen.getByTestId("session-select") as HTMLSelectElement).value).toBe("ses_1"));
    fireEvent.click(screen.getByText("Restart Sidecar"));
    // A run was under way: the restart asked first.
    expect(confirm).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(FakeSocket.made.map((s) => s.url)).toContain("ws://127.0.0.1:4101/v1/ws"));
    await waitFor(() => expect(n.calls.filter((c) => c.method === "workspace.projects.list")).toHaveLength(2));
    await waitFor(() =>
      expect(n.calls.some((c) => c.method === "session.events" && c.params.session_id === "ses_1")).toBe(true),
    );
    // The old stream is closed; events of the new one reach the chat.
    expect(FakeSocket.made[0].readyState).toBe(3);
    fireEvent.click(screen.getByRole("tab", { name: /Chat/ }));
    await screen.findByText("said while away");
    act(() => FakeSocket.made.at(-1)!.emit({ seq: 42, session_id: "ses_1", kind: "text_delta", payload: { text: "from the new node" }, created_at: 1 }));
    await screen.findByText("from the new node");
    confirm.mockRestore();
  });

  it("a session still reading as running right after its done event is asked again until it settles", async () => {
    FakeSocket.made = [];
    let gets = 0;
    const answers: Record<string, unknown> = { "session.list": [running] };
    Object.defineProperty(answers, "session.get", {
      enumerable: true,
      get: () => ({ session: { ...running, status: ++gets < 3 ? "running" : "completed", cost_cents: 2 } }),
    });
    const n = node(answers);
    const bridge = shell(true, { get_sidecar_connection: () => conn(1, 4100) });
    render(<App client={new DesktopClient({ fetch: n.f, bridge, WebSocket: FakeSocket as unknown as typeof WebSocket })} />);
    await waitFor(() => expect(FakeSocket.made).toHaveLength(1));
    await waitFor(() => expect((screen.getByTestId("session-select") as HTMLSelectElement).value).toBe("ses_1"));
    fireEvent.click(screen.getByRole("tab", { name: /Chat/ }));
    await screen.findByRole("button", { name: "Cancel Run" });
    act(() => FakeSocket.made.at(-1)!.emit({ seq: 7, session_id: "ses_1", kind: "done", payload: {}, created_at: 1 }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel Run" })).toBeNull());
    expect(gets).toBe(3);
  });

  it("a node that died shows offline with its reason and offers Restart", async () => {
    FakeSocket.made = [];
    let current = conn(1, 4100);
    const bridge = shell(true, { get_sidecar_connection: () => current });
    const n = node({});
    render(<App client={new DesktopClient({ fetch: n.f, bridge, WebSocket: FakeSocket as unknown as typeof WebSocket })} />);
    await waitFor(() => expect(FakeSocket.made).toHaveLength(1));
    await waitFor(() => expect(screen.getByTestId("status-badge").dataset.stream).toBe("open"));
    current = conn(1, 4100, false, "orv sidecar process exited unexpectedly: serve: store: disk full");
    act(() => FakeSocket.made[0].close());
    await waitFor(() => expect(screen.getByTestId("status-badge").textContent).toBe("Node offline"));
    expect(screen.getByTestId("offline-reason").textContent).toBe(
      "orv sidecar process exited unexpectedly: serve: store: disk full",
    );
    within(screen.getByTestId("offline-reason").parentElement!).getByRole("button", { name: /Restart Sidecar/ });
  });
});

describe("language and theme", () => {
  afterEach(() => {
    act(() => fireEvent.change(screen.getByTestId("language-select"), { target: { value: "en" } }));
    cleanup();
  });

  it("the header's selector switches every screen's texts and the document's language; the theme toggle flips the theme", async () => {
    render(<App client={new DesktopClient({ fetch: vi.fn() as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    const cases: [string, string, string, string, string, string][] = [
      ["de", "Not-Aus", "Beispieldaten", "Freigeben", "Benachrichtigungen", "Lokale Agenten-Werkbank"],
      ["ja", "緊急停止", "デモデータ", "承認", "通知", "ローカルエージェント作業台"],
      ["ru", "Аварийная остановка", "Демонстрационные данные", "Одобрить", "Уведомления", "Локальный верстак агентов"],
    ];
    for (const [code, stop, demo, approve, notifications, subtitle] of cases) {
      act(() => fireEvent.change(screen.getByTestId("language-select"), { target: { value: code } }));
      expect(document.documentElement.lang).toBe(code);
      expect(localStorage.getItem("brannoc_locale")).toBe(code);
      screen.getByText(stop);
      screen.getByText(demo);
      within(document.querySelector('[data-lane="waiting"]') as HTMLElement).getByText(approve);
      expect(document.title).toBe(`Orv Farwatch · ${subtitle}`);
      // The kit's own texts follow too.
      screen.getByRole("region", { name: notifications });
      expect(screen.queryByText("Emergency Stop")).toBeNull();
    }
    const toggle = screen.getByTestId("theme-toggle");
    act(() => fireEvent.click(toggle));
    expect([document.documentElement.classList.contains("dark"), localStorage.getItem("brannoc_theme")]).toEqual([true, "dark"]);
    act(() => fireEvent.click(toggle));
    expect([document.documentElement.classList.contains("dark"), localStorage.getItem("brannoc_theme")]).toEqual([false, "light"]);
  });
});

describe("settings", () => {
  it("lists its six groups; the OS group reports missing permissions; a transport mode goes to the shell and shows as chosen", async () => {
    const invoked: [string, unknown][] = [];
    const st = { ...status(false), os_permissions: { ...status(false).os_permissions, screen_recording: "not_granted" } };
    const bridge = shell(false, { get_desktop_status: () => st });
    const base = bridge.invoke;
    bridge.invoke = async (c, a) => {
      invoked.push([c, a]);
      if (c === "set_appserver_mode") return (a as { mode: string }).mode;
      return base(c, a);
    };
    render(<App client={new DesktopClient({ bridge, fetch: vi.fn() as unknown as typeof fetch })} />);
    await screen.findByText("Node offline");
    fireEvent.click(screen.getByText("Settings"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(within(dialog).getAllByRole("tab").map((x) => x.textContent)).toEqual([
      "General", "App Server", "OS & Safety", "CLI Accounts", "MCP Services", "Connectors",
    ]);
    fireEvent.click(within(dialog).getByRole("tab", { name: "OS & Safety" }));
    within(dialog).getByText("Action Needed");
    within(dialog).getByText("A permission is missing; grant it in the system settings.");
    fireEvent.click(within(dialog).getByRole("tab", { name: "App Server" }));
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "E2EE Relay" })));
    expect(invoked.filter(([c]) => c === "set_appserver_mode")).toEqual([["set_appserver_mode", { mode: "relay" }]]);
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "E2EE Relay" }).getAttribute("aria-pressed")).toBe("true"));
    // A mode other than local-only keeps the machine awake.
    expect((within(dialog).getByRole("switch") as HTMLInputElement).checked).toBe(true);
  });
});

describe("server profiles", () => {
  afterEach(() => localStorage.clear());

  it("adds, tests through the shell, keeps across reloads and removes a private server, mirroring to the node", async () => {
    const probed: unknown[] = [];
    const bridge = shell(true, {});
    const base = bridge.invoke;
    bridge.invoke = async (c, a) => {
      if (c === "probe_server_info") {
        probed.push(a);
        return { ok: true, url: (a as { url: string }).url, mode: "selfhost", version: "v7", latency_ms: 12 };
      }
      return base(c, a);
    };
    const n = node({ "server.profile.add": {}, "server.profile.select": new Error("servers.json is read-only"), "server.profile.remove": {} });
    const first = render(<App client={new DesktopClient({ bridge, fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    fireEvent.click(screen.getByRole("button", { name: "Save Private Server" }));
    const url = screen.getByLabelText("Server URL");
    fireEvent.change(url, { target: { value: "http://example.com" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Private Server" }));
    expect(screen.getByRole("alert").textContent).toBe(
      "Remote servers require https://. Plain http:// is allowed only for localhost, RFC1918 LAN, or .local hosts.");
    expect(n.calls.filter((c) => c.method.startsWith("server."))).toEqual([]);

    fireEvent.change(url, { target: { value: "https://NAS.example:8443/" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test Connection" })));
    expect(probed).toEqual([{ url: "https://nas.example:8443" }]);
    await screen.findByText("Server reachable: selfhost · v7 · 12ms");
    fireEvent.click(screen.getByRole("button", { name: "Save Private Server" }));
    await screen.findByText("Active Endpoint: nas.example");
    await waitFor(() => expect(n.calls.some((c) => c.method === "server.profile.add")).toBe(true));
    const added = n.calls.find((c) => c.method === "server.profile.add")!.params;
    expect(added).toMatchObject({ name: "nas.example", mode: "self_hosted", hub_url: "https://nas.example:8443", direct_only: false });

    // The node's refusal of a change is shown, and the page keeps its choice.
    fireEvent.click(screen.getByRole("radio", { name: /Local Direct/ }));
    await screen.findByText("The node did not take the server profile change: server.profile.select: servers.json is read-only");
    fireEvent.click(screen.getByRole("button", { name: /nas\.example/, pressed: false }));
    first.unmount();

    render(<App client={new DesktopClient({ bridge, fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    await screen.findByText("Active Endpoint: nas.example");
    fireEvent.click(screen.getByRole("button", { name: "Remove nas.example" }));
    await screen.findByText("Active Endpoint: Orv Cloud");
    expect(screen.queryByText(/nas\.example:8443/)).toBeNull();
    await waitFor(() => expect(n.calls.filter((c) => c.method === "server.profile.remove").map((c) => c.params)).toEqual([{ id: added.id }]));
  });
});

describe("app server tab", () => {
  // An offer of the node's form; the values are made up.
  const offer = (perms: string) =>
    "orv://pair?exp=1790000000&lan=http%3A%2F%2F127.0.0.1%3A7777&node_id=" + "ab".repeat(32) + "&nonce=" + "Q".repeat(43) +
    "&perms=" + encodeURIComponent(perms) + "&pubkey=" + "A".repeat(43) + "&server_mode=cloud&hub_url=https%3A%2F%2Fhub.orv.dev&sig=" + "B".repeat(86) + "&v=1";
  const devA = { id: "0123456789abcdef".repeat(4), public_key: "x", permissions: ["workspace:read"], revoked: false, paired_at: "2026-01-02T00:00:00Z" };
  const devB = { id: "fedcba9876543210".repeat(4), public_key: "y", permissions: ["pty"], revoked: false, paired_at: "2026-01-01T00:00:00Z" };

  function pairingNode(opts: { revokeError?: string; dotted?: boolean } = {}) {
    const calls: { method: string; params: Record<string, unknown> }[] = [];
    let devices = [devA, devB, { ...devB, id: "cc".repeat(32), revoked: true }];
    const f = vi.fn(async (_u: unknown, init?: RequestInit) => {
      const req = JSON.parse(String(init?.body));
      calls.push({ method: req.method, params: req.params });
      let body: unknown = { result: [] };
      if (req.method === "pair.create") {
        const perms = (req.params.perms as string[]).map((p) => (opts.dotted ? p : p.replace(".", ":"))).join(",");
        body = { result: { url: offer(perms), server_mode: "orv_cloud", hub_url: "https://hub.orv.dev" } };
      } else if (req.method === "pair.list") {
        body = { result: devices };
      } else if (req.method === "pair.revoke") {
        if (opts.revokeError) body = { error: { code: 1, message: opts.revokeError } };
        else {
          devices = devices.map((d) => (d.id === req.params.id ? { ...d, revoked: true } : d));
          body = { result: { ok: true } };
        }
      }
      return new Response(JSON.stringify({ jsonrpc: "2.0", id: req.id, ...(body as object) }));
    });
    return { f: f as unknown as typeof fetch, calls };
  }

  it("draws the node's offer for the chosen permissions, asks for none without one, and revokes real devices", async () => {
    const n = pairingNode();
    render(<App client={new DesktopClient({ bridge: shell(true), fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    const qr = await screen.findByRole("img", { name: "Ed25519 Orv pairing QR code" });
    expect(qr.getAttribute("viewBox")).toBe(`0 0 ${Number(qr.dataset.qrSize) + 4} ${Number(qr.dataset.qrSize) + 4}`);
    const creates = () => n.calls.filter((c) => c.method === "pair.create").map((c) => c.params);
    expect(creates()).toEqual([
      { perms: ["workspace.read", "git.diff", "tunnel", "board.write"], ttl_seconds: 300, server_mode: "orv_cloud", hub_url: "https://hub.orv.dev" },
    ]);
    expect(screen.getByTestId("pairing-uri").textContent).toContain("perms=workspace%3Aread%2Cgit%3Adiff%2Ctunnel%2Cboard%3Awrite");

    // Quick changes make one request, for the final selection; with
    // nothing selected there is no request and no code.
    for (const p of ["workspace:read", "git:diff", "tunnel", "board:write"]) fireEvent.click(screen.getByLabelText(p));
    await screen.findByText("Choose at least one permission to pair a device.");
    expect(screen.queryByRole("img", { name: "Ed25519 Orv pairing QR code" })).toBeNull();
    fireEvent.click(screen.getByLabelText("pty"));
    await waitFor(() => expect(screen.getByTestId("pairing-uri").textContent).toContain("perms=pty&"));
    expect(creates()).toHaveLength(2);

    // Devices: the node's, revoked ones left out; a revoke removes it.
    const list = await screen.findByRole("list", { name: "Paired Devices" });
    expect(within(list).getAllByRole("listitem").map((li) => li.dataset.device)).toEqual([devA.id, devB.id]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Revoke ed25519:01234567…89abcdef" })));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Revoke ed25519:01234567…89abcdef" })).toBeNull());
    expect(n.calls.filter((c) => c.method === "pair.revoke").map((c) => c.params)).toEqual([{ id: devA.id }]);
  });

  it("keeps a device whose revoke failed and says why; refuses a dotted offer and shows no code", async () => {
    const n = pairingNode({ revokeError: "device store is read-only", dotted: true });
    render(<App client={new DesktopClient({ bridge: shell(true), fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    await screen.findByText("The node's pairing code failed the check and is not shown: perms");
    expect(screen.queryByRole("img", { name: "Ed25519 Orv pairing QR code" })).toBeNull();
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Revoke ed25519:01234567…89abcdef" })));
    await screen.findByText("pair.revoke: device store is read-only");
    expect(screen.getByRole("button", { name: "Revoke ed25519:01234567…89abcdef" })).toBeTruthy();
  });

  it("without a node says so instead of drawing a code", async () => {
    render(<App client={new DesktopClient({ fetch: vi.fn() as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    expect((await screen.findAllByText("Node not connected: pairing codes come only from the running node.")).length).toBeGreaterThan(0);
    expect(screen.queryByRole("img", { name: "Ed25519 Orv pairing QR code" })).toBeNull();
  });
});

describe("account pool", () => {
  afterEach(() => localStorage.clear());

  it("lists the node's slots and calibrates them through the node; keeps a planning pool per profile", async () => {
    const nodeSlot = {
      id: "acct-claude-1", scope: "node_local", node_id: "n1", node_label: "box", provider: "claude_code", account_label: "ops",
      plan_tier: "Max 20x", billing_cycle: "monthly", auto_renew: false, status: "active", probe_source: "auto_probe",
      quotas: [{ kind: "fast_requests", unit: "requests", used: 80, limit: 500, remaining_pct: 84 }],
    };
    const n = node({ "account.telemetry.list": { node_id: "n1", node_label: "box", presets: [], slots: [nodeSlot], summary: {} },
      "account.slot.calibrate": new Error("unknown account slot") });
    render(<App client={new DesktopClient({ bridge: shell(true), fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByText("Settings"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("tab", { name: "CLI Accounts" }));
    const card = await within(dialog).findByText("Claude Code · ops");
    const li = card.closest("li") as HTMLElement;
    within(li).getByText("420/500 req");
    fireEvent.click(within(li).getByRole("button", { name: "Calibrate" }));
    fireEvent.change(within(li).getByLabelText("Used quota"), { target: { value: "450" } });
    await act(async () => fireEvent.click(within(li).getByRole("button", { name: "Save Calibration" })));
    await waitFor(() => expect(n.calls.map((c) => c.method)).toContain("account.slot.calibrate"));
    await screen.findByText("account.slot.calibrate: unknown account slot");
    expect(n.calls.find((c) => c.method === "account.slot.calibrate")?.params).toEqual({
      id: "acct-claude-1", plan_tier: "Max 20x", clear_cooldown: false,
      quotas: [{ kind: "fast_requests", unit: "requests", used: 450, limit: 500, remaining_pct: 10 }],
    });

    // A gateway preset added from this machine's tab lands on the gateway
    // tab, and is kept for the active profile only.
    const pool = within(dialog).getByTestId("planning-pool");
    fireEvent.change(within(pool).getByLabelText("Preset"), { target: { value: "custom_gateway_pool" } });
    fireEvent.change(within(pool).getByLabelText("Account label"), { target: { value: "shared" } });
    fireEvent.click(within(pool).getByRole("button", { name: "Add Slot" }));
    expect(within(pool).getByRole("tab", { name: /^Team Gateway/ }).getAttribute("aria-selected")).toBe("true");
    const added = within(pool).getByText("Custom Gateway · shared").closest("li") as HTMLElement;
    within(added).getByText("Healthy");
    within(added).getByText("$50.00 / $50.00");
    const kept = JSON.parse(localStorage.getItem("orv_desktop_p_orv-cloud_account_pool_v23") ?? "{}");
    expect(kept.slots[0]).toMatchObject({ provider: "custom_gateway", account_label: "shared", scope: "server_gateway" });
    expect(n.calls.filter((c) => c.method === "account.slot.calibrate")).toHaveLength(1);
  });
});

describe("one account pool for every view", () => {
  afterEach(() => localStorage.clear());

  it("a slot added in the settings shows in the app server tab; the node's route recommendation follows the peer slots", async () => {
    const n = node({
      "account.telemetry.list": { slots: [] },
      "task.route.recommend": {
        action: "route_to_peer", reason: "local_no_slot", recommended_node_id: "node-mac-studio-m4",
        recommended_node_label: "Mac Studio M4", remaining_pct: 70, credentials_exported: false,
      },
    });
    render(<App client={new DesktopClient({ bridge: shell(true), fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    const route = await screen.findByTestId("node-route");
    await waitFor(() => expect(route.dataset.action).toBe("route_to_peer"));
    expect(route.textContent).toContain("Route to peer → Mac Studio M4 (70%)");
    const asked = n.calls.filter((c) => c.method === "task.route.recommend");
    expect(asked).toHaveLength(1);
    const peers = asked[0].params.peer_telemetry as { node_id: string }[];
    expect(asked[0].params).toMatchObject({ provider: "claude_code", min_remaining_pct: 20 });
    expect(peers.length).toBeGreaterThan(0);
    expect(peers.every((p) => p.node_id === "node-mac-studio-m4")).toBe(true);

    fireEvent.click(screen.getByText("Settings"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("tab", { name: "CLI Accounts" }));
    const inSettings = within(dialog).getByTestId("planning-pool");
    fireEvent.change(within(inSettings).getByLabelText("Account label"), { target: { value: "night shift" } });
    fireEvent.click(within(inSettings).getByRole("button", { name: "Add Slot" }));
    within(inSettings).getByText("Claude Code · night shift");
    const inTab = screen.getAllByTestId("planning-pool").find((p) => !dialog.contains(p)) as HTMLElement;
    within(inTab).getByText("Claude Code · night shift");
    // A slot on this machine is no peer: the node is not asked again.
    await new Promise((r) => setTimeout(r, 400));
    expect(n.calls.filter((c) => c.method === "task.route.recommend")).toHaveLength(1);
    const kept = JSON.parse(localStorage.getItem("orv_desktop_p_orv-cloud_account_pool_v23") ?? "{}");
    expect(kept.slots.filter((s: { account_label: string }) => s.account_label === "night shift")).toHaveLength(1);
  });

  it("without a node the route recommendation says it is unavailable", async () => {
    render(<App client={new DesktopClient({ fetch: vi.fn() as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    const route = await screen.findByTestId("node-route");
    await waitFor(() => expect(route.dataset.state).toBe("unavailable"));
    expect(route.textContent).toContain("Unavailable: the node is not connected.");
  });
});

describe("cloud handoff", () => {
  it("previews the sanitised snapshot, keeps the dialog open on a refusal, and reports success only when the node confirms", async () => {
    const answers: Record<string, unknown> = { "cloud.handoff": new Error("unknown method: cloud.handoff") };
    const n = node(answers);
    render(<App client={new DesktopClient({ bridge: shell(true), fetch: n.f })} />);
    await screen.findByText("Node connected");
    fireEvent.click(screen.getByRole("tab", { name: "App Server" }));
    const opener = await screen.findByRole("button", { name: "Hand off to Cloud" });
    expect(screen.getByTestId("handoff-summary").textContent).toBe("Sensitive tokens stripped locally before upload (6)");

    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Pre-Cloud Local PII Redaction Preview" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Close" }));
    within(dialog).getByText("email: -1 → [REDACTED_EMAIL]");
    const snapshot = within(dialog).getByLabelText("Local Workspace Snapshot (Never Uploaded Raw)");
    fireEvent.change(snapshot, { target: { value: "mail ops@example.com and ops@example.com" } });
    within(dialog).getByText("email: -2 → [REDACTED_EMAIL]");
    expect(within(dialog).getByTestId("handoff-sanitized").textContent).toBe("mail [REDACTED_EMAIL] and [REDACTED_EMAIL]");

    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Upload Sanitized Snapshot" })));
    await screen.findByText("Desktop runtime error: unknown method: cloud.handoff");
    expect(screen.getByRole("dialog", { name: "Pre-Cloud Local PII Redaction Preview" })).toBeTruthy();
    expect(n.calls.find((c) => c.method === "cloud.handoff")?.params).toEqual({
      snapshot: "mail [REDACTED_EMAIL] and [REDACTED_EMAIL]", redacted_count: 2,
    });

    answers["cloud.handoff"] = { ok: true };
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Upload Sanitized Snapshot" })));
    await screen.findByText("Sanitized snapshot handed off to Orv Cloud");
    expect(screen.queryByRole("dialog", { name: "Pre-Cloud Local PII Redaction Preview" })).toBeNull();
    expect(document.activeElement).toBe(opener);

    // Escape closes without sending.
    fireEvent.click(opener);
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Pre-Cloud Local PII Redaction Preview" }), { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Pre-Cloud Local PII Redaction Preview" })).toBeNull();
    expect(n.calls.filter((c) => c.method === "cloud.handoff")).toHaveLength(2);
  });
});
