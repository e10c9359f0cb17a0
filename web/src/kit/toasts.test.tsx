import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastArea, type ToastKind, useToasts } from "./toasts";

describe("toasts", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("nine toasts keep the last eight and show the last five; a known id is replaced in place", () => {
    const { result } = renderHook(() => useToasts());
    act(() => {
      for (let i = 1; i <= 9; i++) result.current.show("info", `n${i}`, { id: `t${i}` });
    });
    expect(result.current.toasts.map((x) => x.text)).toEqual(["n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"]);
    act(() => void result.current.show("error", "again", { id: "t4", description: "why" }));
    expect(result.current.toasts.map((x) => x.text)).toEqual(["n2", "n3", "again", "n5", "n6", "n7", "n8", "n9"]);
    render(<ToastArea toasts={result.current.toasts} dismiss={result.current.dismiss} />);
    expect(screen.getAllByRole("status").map((e) => e.textContent)).toEqual(["n5", "n6", "n7", "n8", "n9"]);
    expect(screen.queryByRole("alert")).toBeNull(); // the replaced one is held, not among the shown
  });

  it("each variant dismisses itself after its time, loading never; a replaced toast's time starts again", () => {
    const { result } = renderHook(() => useToasts());
    const cases: [ToastKind, number][] = [["success", 4000], ["info", 4000], ["warning", 4500], ["error", 5000]];
    for (const [kind, ms] of cases) {
      act(() => void result.current.show(kind, kind, { id: kind }));
      act(() => void vi.advanceTimersByTime(ms - 1));
      expect([kind, result.current.toasts.some((x) => x.id === kind)]).toEqual([kind, true]);
      act(() => void vi.advanceTimersByTime(1));
      expect([kind, result.current.toasts.some((x) => x.id === kind)]).toEqual([kind, false]);
    }
    act(() => void result.current.show("loading", "working", { id: "l" }));
    act(() => void vi.advanceTimersByTime(3_600_000));
    expect(result.current.toasts.map((x) => x.id)).toEqual(["l"]);
    // Replaced at 3 s, the error lives 5 s from then.
    act(() => void result.current.show("error", "first", { id: "e" }));
    act(() => void vi.advanceTimersByTime(3000));
    act(() => void result.current.show("error", "second", { id: "e" }));
    act(() => void vi.advanceTimersByTime(4000));
    expect(result.current.toasts.find((x) => x.id === "e")?.text).toBe("second");
    act(() => void vi.advanceTimersByTime(1000));
    expect(result.current.toasts.some((x) => x.id === "e")).toBe(false);
  });

  it("gives fresh ids and announces errors as alerts", () => {
    const { result } = renderHook(() => useToasts());
    let a = "";
    let b = "";
    act(() => {
      a = result.current.show("error", "broken");
      b = result.current.show("success", "fine");
    });
    expect(a).not.toBe(b);
    render(<ToastArea toasts={result.current.toasts} dismiss={result.current.dismiss} />);
    expect(screen.getByRole("alert").textContent).toBe("broken");
    expect(screen.getByRole("status").textContent).toBe("fine");
  });
});
