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
    await waitFor(() => expect(handlers.size).toBe(2));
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
