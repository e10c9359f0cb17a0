import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Kanban } from "./Kanban";

const lanes = [{ id: "planned" }, { id: "running", title: "Running now" }, { id: "done", title: "Done", status: "done" as const }];
const items = [
  { id: "a", lane: "planned" },
  { id: "b", lane: "planned" },
  { id: "c", lane: "done" },
  { id: "d", lane: "nowhere" },
];
const board = () =>
  render(<Kanban lanes={lanes} items={items} laneOf={(i) => i.lane} card={(i) => <div key={i.id} data-card={i.id} />} />);

function narrowScreen(narrow: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: narrow, media: q, addEventListener: () => {}, removeEventListener: () => {} }));
}

describe("kanban", () => {
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  it("shows each lane with its status, count and cards, or the empty text", () => {
    narrowScreen(false);
    const { container } = board();
    const lane = (id: string) => container.querySelector<HTMLElement>(`[data-lane="${id}"]`)!;
    expect(["planned", "running", "done"].map((id) => within(lane(id)).getByTestId("lane-count").textContent)).toEqual(["2", "0", "1"]);
    expect(lane("running").textContent).toContain("No items in this lane");
    expect(lane("running").textContent).toContain("Running now");
    expect(lane("planned").querySelectorAll("[data-card]").length).toBe(2);
    // An item of no listed lane is not drawn.
    expect(container.querySelector('[data-card="d"]')).toBeNull();
  });

  it("on a narrow screen shows one lane, chosen by tabs that move with arrows, Home and End", () => {
    narrowScreen(true);
    const { container } = board();
    const shownLanes = () => [...container.querySelectorAll("[data-lane]")].map((e) => e.getAttribute("data-lane"));
    expect(shownLanes()).toEqual(["planned"]);
    const tabs = screen.getAllByRole("tab");
    const list = screen.getByRole("tablist");
    tabs[0].focus();
    const steps: [string, string][] = [["ArrowRight", "running"], ["End", "done"], ["ArrowRight", "planned"], ["ArrowLeft", "done"], ["Home", "planned"]];
    for (const [key, want] of steps) {
      fireEvent.keyDown(list, { key });
      expect([key, shownLanes()]).toEqual([key, [want]]);
    }
  });
});
