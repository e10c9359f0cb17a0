import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopClient } from "../desktop/client";
import { encodeInput } from "../state/terminals";
import { TerminalTab } from "./TerminalTab";

// A node with one terminal: pty.open gives "pty-a", pty.data answers with
// nothing, the others with ok.
function node() {
  const sent: { method: string; params: Record<string, unknown> }[] = [];
  const fetch = vi.fn(async (_u: unknown, init?: RequestInit) => {
    const req = JSON.parse(String(init?.body));
    sent.push({ method: req.method, params: req.params });
    const result = req.method === "pty.open" ? { id: "pty-a" } : req.method === "pty.data" ? { data: "", dropped: 0 } : { ok: true };
    return new Response(JSON.stringify({ id: req.id, result }) + "\n");
  });
  const client = new DesktopClient({ fetch: fetch as unknown as typeof globalThis.fetch });
  client.connection = { ...client.connection, running: true, ndjson_url: "http://127.0.0.1:4000/v1/ndjson", token: "dG9rZW4=" };
  return { client, sent };
}

afterEach(cleanup);

describe("TerminalTab", () => {
  it("opens a node terminal with the node's parameter names and sends typed commands to it, not to a read-only tab", async () => {
    const { client, sent } = node();
    const view = render(<TerminalTab client={client} live workdir="/work/shop" theme="light" />);
    await waitFor(() => expect(sent.some((s) => s.method === "pty.open")).toBe(true));
    const open = sent.find((s) => s.method === "pty.open")!.params;
    expect(open).toMatchObject({ dir: "/work/shop", cols: 80, rows: 18, human_takeover: false });
    expect(Array.isArray(open.argv) && open.argv.length > 0).toBe(true);
    await screen.findByRole("tab", { name: "tab-1" });
    await waitFor(() => expect(screen.getByRole("tab", { name: "tab-1" }).dataset.nodeId).toBe("pty-a"));

    const box = screen.getByPlaceholderText("Type a command for this terminal");
    fireEvent.change(box, { target: { value: " echo hi " } });
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    await waitFor(() =>
      expect(sent.some((s) => s.method === "pty.data" && s.params.id === "pty-a" && s.params.data === encodeInput("echo hi\r"))).toBe(true),
    );

    // Bot control: the command line is off and nothing more is written.
    fireEvent.click(screen.getByRole("switch", { name: "Human Takeover Active" }));
    expect((screen.getByRole("button", { name: "Run" }) as HTMLButtonElement).disabled).toBe(true);
    const writes = () => sent.filter((s) => s.method === "pty.data" && s.params.data !== "").length;
    const before = writes();
    fireEvent.submit(box.closest("form")!);
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(writes()).toBe(before);

    fireEvent.click(screen.getByRole("button", { name: "Send Ctrl+C" }));
    await waitFor(() => expect(sent.find((s) => s.method === "pty.signal")?.params).toEqual({ id: "pty-a", signal: "SIGINT" }));

    // The panel going away closes the node's terminal.
    view.unmount();
    await waitFor(() => expect(sent.find((s) => s.method === "pty.close")?.params).toEqual({ id: "pty-a" }));
  });

  it("without a node, a local tab opens and nothing is sent", async () => {
    const { client, sent } = node();
    render(<TerminalTab client={client} live={false} workdir="" theme="dark" />);
    await screen.findByRole("tab", { name: "tab-1" });
    fireEvent.click(screen.getByRole("button", { name: "New Tab" }));
    await screen.findByRole("tab", { name: "tab-2" });
    fireEvent.click(screen.getByRole("button", { name: "Close terminal tab-1" }));
    await waitFor(() => expect(screen.queryByRole("tab", { name: "tab-1" })).toBeNull());
    expect(screen.getByRole("tab", { name: "tab-2" }).getAttribute("aria-selected")).toBe("true");
    expect(sent).toEqual([]);
  });
});
