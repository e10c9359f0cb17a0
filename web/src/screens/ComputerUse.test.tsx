import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { DesktopClient, type DesktopBridge } from "../desktop/client";
import { type ComputerUseSession, initialSession, proposeStep } from "../computeruse/session";
import { ComputerUse } from "./ComputerUse";

afterEach(cleanup);

const gate = () => document.querySelector('[aria-labelledby="cu-gate"]') as HTMLElement;
const stepRow = (id: string) => document.querySelector(`[data-step="${id}"]`) as HTMLElement;

describe("computer-use tab in the workbench", () => {
  it("without the shell works on the built-in session, and the emergency stop blocks it until resumed", async () => {
    const f = vi.fn();
    render(<App client={new DesktopClient({ fetch: f as unknown as typeof fetch })} />);
    await screen.findByText("Demo data");
    fireEvent.click(screen.getByRole("tab", { name: /Computer Use/ }));
    const panel = await screen.findByTestId("computer-use");
    expect(within(panel).getAllByRole("listitem").length).toBeGreaterThanOrEqual(4);

    // Capturing without the shell switches to the visual track and says why.
    fireEvent.click(within(panel).getByText("Capture Screen"));
    expect(screen.getByTestId("cu-notice").textContent).toBe("Native macOS AXUIElement + 0600 screencapture drop-guard ready.");
    expect(screen.getByTestId("cu-frame").textContent).toContain("Frame #2 · 1280 ms · cursor (1216, 91)");

    // The panel's stop halts the page; approving then does nothing.
    fireEvent.click(within(panel).getByRole("button", { name: /Emergency Stop/ }));
    await screen.findByText("Emergency Stop engaged. Clear the top red banner before resuming actions.");
    expect(panel.dataset.status).toBe("emergency_stopped");
    const approve = within(stepRow("cu-step-2")).getByText("Approve Action") as HTMLButtonElement;
    expect(approve.disabled).toBe(true);
    expect((within(panel).getByText("Probe AX Tree").closest("button") as HTMLButtonElement).disabled).toBe(true);

    // The session outlives the tab; resuming from the banner restores it.
    fireEvent.click(screen.getByRole("tab", { name: /Board/ }));
    fireEvent.click(screen.getByText("Resume Control"));
    fireEvent.click(screen.getByRole("tab", { name: /Computer Use/ }));
    await waitFor(() => expect(screen.getByTestId("computer-use").dataset.status).toBe("awaiting_approval"));
    expect(screen.getByTestId("cu-visual")).toBeTruthy();

    fireEvent.click(within(stepRow("cu-step-2")).getByText("Approve Action"));
    await waitFor(() => expect(within(stepRow("cu-step-2")).queryByText("Approve Action")).toBeNull());
    expect(within(stepRow("cu-step-2")).getByText("Approved")).toBeTruthy();
    expect(screen.getByTestId("computer-use").dataset.status).toBe("running");

    // A test takeover shows the banner until the operator resumes.
    fireEvent.click(screen.getByText("Test Payment Takeover"));
    const banner = await screen.findByTestId("takeover-banner");
    expect(banner.textContent).toContain("PAYMENT");
    fireEvent.click(within(banner).getByText("Operator Completed — Resume"));
    expect(screen.queryByTestId("takeover-banner")).toBeNull();
    expect(f).not.toHaveBeenCalled();
  });
});

// The panel on a session held the way the workbench holds it.
function Harness({ client, start, halted = false }: { client: DesktopClient; start: ComputerUseSession; halted?: boolean }) {
  const [session, setSession] = useState(start);
  return (
    <ComputerUse client={client} session={session} setSession={setSession} halted={halted} hotkeyLabel="Ctrl+Shift+Esc" emergencyStop={() => {}} />
  );
}

function bridge(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const b: DesktopBridge = {
    invoke: async (c, args) => {
      calls.push([c, args]);
      if (!answers[c]) throw `no ${c}`;
      return answers[c](args);
    },
  };
  return { b, calls };
}

const SNAP = {
  platform: "linux", focused_app: "gedit", bundle_id: "org.gnome.gedit", window_title: "notes.txt", takeover_trigger: null,
  nodes: [{ id: "ax-0", source: "AXUIElement", role: "push button", name: "Save", bounds: "10, 20, 80, 30", interactive: true }],
  captured_at_unix_ms: 1,
};

describe("computer-use panel with the shell", () => {
  it("an agent's step goes through the shell once, however often Approve is pressed, and is done only when executed", async () => {
    let release: () => void = () => {};
    const executed = new Promise<void>((r) => (release = r));
    const { b, calls } = bridge({
      capture_accessibility_tree: () => SNAP,
      register_computer_use_approval: (a) => ({ approval_id: "execpol_ab", ...(a?.request as object) }),
      execute_computer_action: async () => {
        await executed;
        return { executed: true, approval_id: "execpol_ab", status: "executed", takeover_trigger: null, detail: "Executed click cleanly under bound execpolicy approval." };
      },
    });
    const start = proposeStep(initialSession(), { id: "agent-1", action: "click", target: "AXButton 'Save'", cursor: { x: 50, y: 35 } });
    render(<Harness client={new DesktopClient({ bridge: b })} start={start} />);
    const approve = within(stepRow("agent-1")).getByText("Approve Action");
    fireEvent.click(approve);
    fireEvent.click(approve);
    await waitFor(() => expect(within(stepRow("agent-1")).getByText("Executing")).toBeTruthy());
    await act(async () => release());
    await waitFor(() => expect(within(stepRow("agent-1")).getByText("Approved")).toBeTruthy());
    expect(calls.map((c) => c[0])).toEqual(["capture_accessibility_tree", "register_computer_use_approval", "execute_computer_action"]);
    expect(calls[2][1]).toEqual({
      request: { approval_id: "execpol_ab", window_title: "notes.txt", bundle_id: "org.gnome.gedit", action: { kind: "click", x: 50, y: 35, button: "left" } },
    });
    expect(stepRow("agent-1").querySelector("[data-status]")?.getAttribute("data-status")).toBe("done");
    expect(screen.getByTestId("cu-notice").textContent).toBe("Executed click cleanly under bound execpolicy approval.");
  });

  it("a built-in step never reaches the shell; probe and capture do, and their failures show", async () => {
    const { b, calls } = bridge({
      capture_accessibility_tree: () => ({ ...SNAP, takeover_trigger: { hitl_kind: "hitl.KindTakeover", category: "login", matched_signal: "sign in", reason: "Login screen." } }),
      capture_screen_frame: () => {
        throw "macOS Screen Recording permission is not granted.";
      },
    });
    render(<Harness client={new DesktopClient({ bridge: b })} start={initialSession()} />);
    fireEvent.click(within(stepRow("cu-step-2")).getByText("Approve Action"));
    await screen.findByText("Demo step approved. Built-in steps never send input to the system.");
    expect(calls).toEqual([]);
    // Approved but never executed: not shown as done.
    expect(stepRow("cu-step-2").querySelector("[data-status]")?.getAttribute("data-status")).toBe("planned");

    fireEvent.click(screen.getByText("Probe AX Tree"));
    await waitFor(() => expect(screen.getByTestId("cu-notice").textContent).toBe("gedit · notes.txt (1)"));
    expect(screen.getByTestId("cu-tree").textContent).toContain("push button“Save”[10, 20, 80, 30]");
    const banner = screen.getByTestId("takeover-banner");
    expect(banner.textContent).toContain("LOGIN");
    expect(banner.textContent).toContain("notes.txt (sign in)");

    fireEvent.click(screen.getByText("Capture Screen"));
    await waitFor(() => expect(screen.getByTestId("cu-notice").textContent).toBe("macOS Screen Recording permission is not granted."));
    expect(calls.map((c) => c[0])).toEqual(["capture_accessibility_tree", "capture_screen_frame"]);
    expect(gate()).toBeTruthy();
  });
});
