import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useReducer } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type DesktopBridge, DesktopClient } from "../desktop/client";
import { INITIAL_PANEL, type PanelState, panelReducer } from "../context/panel";
import { App } from "../App";
import { ContextPanel } from "./ContextPanel";
import type { ContextPanelEnv } from "./contextPanelEnv";

// A node answering from a table (an Error answers as the node's error) and
// recording every request.
function liveClient(answers: Record<string, unknown>, bridge?: DesktopBridge) {
  const calls: { method: string; params: Record<string, unknown> }[] = [];
  const f = vi.fn(async (_u: unknown, init?: RequestInit) => {
    const req = JSON.parse(String(init?.body));
    calls.push({ method: req.method, params: req.params });
    let a = answers[req.method];
    if (typeof a === "function") a = a(req.params);
    const body = a instanceof Error ? { error: { code: 1, message: a.message } } : { result: a ?? null };
    return new Response(JSON.stringify({ jsonrpc: "2.0", id: req.id, ...body }));
  });
  const client = new DesktopClient({ fetch: f as unknown as typeof fetch, bridge });
  client.connection = { ...client.connection, running: true, ndjson_url: "http://127.0.0.1:4100/v1/ndjson", token: "QUJD" };
  return { client, calls };
}

function Harness({ env, initial, sent }: { env: Omit<ContextPanelEnv, "openInBrowser" | "sendToBot">; initial?: Partial<PanelState>; sent?: string[] }) {
  const [state, dispatch] = useReducer(panelReducer, { ...INITIAL_PANEL, ...initial });
  return (
    <ContextPanel
      state={state}
      dispatch={dispatch}
      env={{ ...env, sendToBot: (t) => sent?.push(t), openInBrowser: (url) => dispatch({ type: "openInBrowser", url }) }}
    />
  );
}

const base = { source: "live" as const, projectId: "p1", branch: "feature", worktreePath: "/w", baseBranch: "dev", theme: "light" as const, toast: () => {} };

afterEach(cleanup);

describe("context panel", () => {
  it("moves between its four tabs with the keyboard and names each by its full label", () => {
    render(<Harness env={{ ...base, source: "demo", client: new DesktopClient() }} />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => [t.textContent, t.title])).toEqual([
      ["Quib", "Browser + Quib"], ["Terminal", "PTY Terminal"], ["Diff", "Files & Diff"], ["Ports", "Ports & Tunnels"],
    ]);
    tabs[0].focus();
    fireEvent.keyDown(tabs[0], { key: "ArrowLeft" });
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Ports");
    fireEvent.keyDown(screen.getByRole("tab", { selected: true }), { key: "Home" });
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Quib");
  });

  it("refuses a blocked preview address before the shell hears of it, and opens an allowed one", async () => {
    const invoked: [string, unknown][] = [];
    const bridge: DesktopBridge = {
      invoke: async (c, a) => {
        invoked.push([c, a]);
        return { open: true, window_label: "orv-quib-preview", current_url: (a as { url?: string })?.url ?? null, inspecting: true, last_captured: null };
      },
      listen: async () => 1,
    };
    const { client } = liveClient({}, bridge);
    render(<Harness env={{ ...base, client }} />);
    const url = screen.getByLabelText("Preview URL");
    for (const bad of ["ftp://127.0.0.1/", "http://192.168.1.5/"]) {
      fireEvent.change(url, { target: { value: bad } });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open Preview Window" })));
      expect(screen.getByRole("alert").textContent).toBe("Blocked unsafe URL scheme. Only http: and https: URLs are permitted.");
    }
    expect(invoked).toEqual([]);
    fireEvent.change(url, { target: { value: "http://127.0.0.2:5173" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open Preview Window" })));
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("switch")));
    expect(invoked).toEqual([["open_quib_webview", { url: "http://127.0.0.2:5173/" }], ["trigger_quib_inspect", { enabled: false }]]);
    screen.getByText("Quib Design Mode: OFF");
  });

  it("shows an element the shell captured, as text, and hands it to the bot fenced after review", async () => {
    let push: ((p: unknown) => void) | undefined;
    const bridge: DesktopBridge = { invoke: async () => null, listen: async (_e, cb) => ((push = cb), 1) };
    const sent: string[] = [];
    const { client } = liveClient({}, bridge);
    render(<Harness env={{ ...base, client }} sent={sent} initial={{ designMode: false }} />);
    await waitFor(() => expect(push).toBeDefined());
    act(() => push!({ id: "quib-1", tag_name: "h1", label: "<img src=x onerror=alert(1)>", oklch: { background: "red;x:url(y)" } }));
    const inspector = screen.getByTestId("inspector");
    expect(inspector.dataset.source).toBe("shell_webview");
    expect(within(inspector).getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(inspector.querySelector("img")).toBeNull();
    // The unchecked colour never reaches a style.
    expect([...inspector.querySelectorAll("span[aria-hidden]")].every((s) => (s as HTMLElement).style.backgroundColor === "")).toBe(true);
    screen.getByText("Quib Design Mode: ON");
    fireEvent.click(screen.getByRole("button", { name: "Send Design Context to Bot" }));
    expect(sent).toEqual([]);
    const review = screen.getByTestId("design-review").querySelector("pre")!.textContent!;
    expect(review).toContain("[Quib Design Context] <img src=x onerror=alert(1)> (div)");
    fireEvent.click(within(screen.getByTestId("design-review")).getByRole("button", { name: "Send to Bot" }));
    expect(sent).toEqual([review]);
  });

  it("shows the node's diff with both sides and saves a line note for that file only", async () => {
    const { client, calls } = liveClient({
      "tree.list": [{ path: "src", dir: true, size: 0, mode: "drwxr-xr-x" }, { path: "src/a.ts", dir: false, size: 9, mode: "-rw-r--r--" }],
      "git.diff": [
        { path: "src/a.ts", hunks: [{ old_start: 1, old_lines: 1, new_start: 1, new_lines: 1, lines: ["-old", "+new"] }], annotations: [{ line: 1, side: "old", text: "kept" }] },
        { path: "b.md", hunks: [{ old_start: 3, old_lines: 0, new_start: 3, new_lines: 1, lines: ["+more"] }] },
      ],
      "git.annotate": { ok: true },
    });
    render(<Harness env={{ ...base, client }} initial={{ tab: "files" }} />);
    const diff = await screen.findByTestId("diff");
    expect(diff.dataset.path).toBe("src/a.ts");
    expect(within(diff).getByText("old")).toBeTruthy();
    expect(within(diff).getByText("new")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New 1" }));
    fireEvent.change(screen.getByLabelText("Note on the selected line..."), { target: { value: "  rename this  " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Attach Line Note" })));
    expect(calls.filter((c) => c.method === "git.annotate").map((c) => c.params)).toEqual([
      { path: "src/a.ts", annotations: [{ line: 1, side: "old", text: "kept" }, { line: 1, side: "new", text: "rename this" }] },
    ]);
    expect(screen.getByTestId("line-notes").textContent).toContain("new:L1rename this");
    // The other file's notes are its own.
    fireEvent.click(within(screen.getByTestId("changed-files")).getByRole("button", { name: /b\.md/ }));
    fireEvent.click(screen.getByRole("button", { name: "New 3" }));
    fireEvent.change(screen.getByLabelText("Note on the selected line..."), { target: { value: "why?" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Attach Line Note" })));
    expect(calls.filter((c) => c.method === "git.annotate").at(-1)!.params).toEqual({ path: "b.md", annotations: [{ line: 3, side: "new", text: "why?" }] });
  });

  it("puts the git panel above the diff, for the panel's project, worktree and base branch", async () => {
    const { client, calls } = liveClient({
      "tree.list": null,
      "git.diff": [],
      "git.status": { branch: "feature", ahead: 0, behind: 0, staged: [], unstaged: ["a.ts"], untracked: [], conflicted: [], conflict_count: 0 },
      "git.pr.create": { url: "https://example.invalid/pr/1" },
      "test.run": { argv: ["go", "test", "./..."], workdir: "/w", passed: true, exit_code: 0, output: "ok" },
    });
    render(<Harness env={{ ...base, client, baseBranch: "trunk" }} initial={{ tab: "files" }} />);
    const git = await screen.findByTestId("git-tab");
    await within(git).findByText(/feature/);
    expect(git.compareDocumentPosition(screen.getByTestId("files-tab")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.change(within(git).getByLabelText("Pull request title"), { target: { value: "Cart total" } });
    await act(async () => fireEvent.click(within(git).getByRole("button", { name: "Create PR" })));
    await act(async () => fireEvent.click(within(git).getByRole("button", { name: "Run Tests" })));
    await within(git).findByText("Tests Passed");
    // The git panel's refresh reads the diff below it again too.
    const diffs = () => calls.filter((c) => c.method === "git.diff").length;
    const before = diffs();
    await act(async () => fireEvent.click(within(git).getByRole("button", { name: "Refresh" })));
    await waitFor(() => expect(diffs()).toBe(before + 1));
    const sent = calls.filter((c) => c.method !== "tree.list" && c.method !== "git.diff").map((c) => [c.method, c.params]);
    expect(sent).toContainEqual(["git.status", { project_id: "p1" }]);
    expect(sent).toContainEqual(["test.run", { project_id: "p1", dir: "/w" }]);
    expect(sent.find(([m]) => m === "git.pr.create")?.[1]).toMatchObject({ project_id: "p1", base: "trunk", head: "feature" });
  });

  it("keeps a refused note in the field and shows the node's error; the buttons come back", async () => {
    const { client } = liveClient({
      "tree.list": null,
      "git.diff": [{ path: "a", hunks: [{ old_start: 1, old_lines: 0, new_start: 1, new_lines: 1, lines: ["+x"] }] }],
      "git.annotate": new Error("workspace: bad annotation: text over 4096 bytes"),
    });
    render(<Harness env={{ ...base, client }} initial={{ tab: "files" }} />);
    fireEvent.click(await screen.findByRole("button", { name: "New 1" }));
    const field = screen.getByLabelText("Note on the selected line...");
    fireEvent.change(field, { target: { value: "long" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Attach Line Note" })));
    expect(screen.getByTestId("files-error").textContent).toBe("git.annotate: workspace: bad annotation: text over 4096 bytes");
    expect((field as HTMLTextAreaElement).value).toBe("long");
    expect(screen.getByTestId("line-notes").textContent).toBe("");
    expect(screen.getByRole("button", { name: "Attach Line Note" })).toHaveProperty("disabled", false);
  });

  it("opens a tunnel through the node, keeps its id while the tab is away, and closes it by that id", async () => {
    const { client, calls } = liveClient({
      "ports.discover": [5432, 41234],
      "tunnel.open": (p: { port: number }) => ({ id: "tun_1", port: p.port }),
      "tunnel.close": new Error("tunnel: unknown tunnel: tun_1"),
    });
    render(<Harness env={{ ...base, client }} initial={{ tab: "tunnels" }} />);
    const row = () => screen.getByTestId("tunnels-tab").querySelector('[data-port="41234"]') as HTMLElement;
    await waitFor(() => expect(row()).not.toBeNull());
    const locked = screen.getByTestId("tunnels-tab").querySelector('[data-port="5432"]') as HTMLElement;
    expect(within(locked).queryByRole("button")).toBeNull();
    within(locked).getByText("Locked High-Risk Port");
    await act(async () => fireEvent.click(within(row()).getByRole("button", { name: "Open Tunnel" })));
    expect(row().dataset.tunnelId).toBe("tun_1");
    fireEvent.click(screen.getByRole("tab", { name: "Quib" }));
    fireEvent.click(screen.getByRole("tab", { name: "Ports" }));
    await waitFor(() => expect(row().dataset.tunnelId).toBe("tun_1"));
    // A tunnel that ended with its connection is shown closed.
    await act(async () => fireEvent.click(within(row()).getByRole("button", { name: "Close Tunnel" })));
    expect(calls.filter((c) => c.method.startsWith("tunnel.")).map((c) => [c.method, c.params])).toEqual([
      ["tunnel.open", { port: 41234 }], ["tunnel.close", { id: "tun_1" }],
    ]);
    expect(row().dataset.tunnelId).toBeUndefined();
    screen.getByText("The tunnel had already ended.");
    // Open in Browser shows the tunnel's address in the browser tab.
    await act(async () => fireEvent.click(within(row()).getByRole("button", { name: "Open Tunnel" })));
    fireEvent.click(within(row()).getByRole("button", { name: "Open in Browser" }));
    expect((screen.getByLabelText("Preview URL") as HTMLInputElement).value).toBe("http://127.0.0.1:41234");
  });

  it("is hidden and shown by the header's toggle, and opened by the Code mode", async () => {
    render(<App client={new DesktopClient()} />);
    await screen.findByTestId("context-panel");
    const toggle = screen.getByRole("button", { name: "Toggle Context Panel" });
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(toggle);
    expect(screen.queryByTestId("context-panel")).toBeNull();
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByRole("tab", { name: "Code" }));
    screen.getByTestId("context-panel");
  });
});
