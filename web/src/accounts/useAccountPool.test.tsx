import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopClient } from "../desktop/client";
import { LOCAL_NODE, PEER_NODE, type Slot, builtInPool } from "./pool";
import { peerTelemetry, readNodeRoute, useAccountPool } from "./useAccountPool";

describe("account pool state", () => {
  afterEach(() => localStorage.clear());

  it("keeps every change when two views change the pool in the same moment, and saves the result for the profile", () => {
    const client = new DesktopClient({ fetch: vi.fn() as unknown as typeof fetch });
    const { result, rerender } = renderHook(({ profile }) => useAccountPool(client, profile, () => {}, false), {
      initialProps: { profile: "orv-cloud" },
    });
    const start = result.current.pool.slots.length;
    const slot = (id: string) => ({ ...result.current.pool.slots[0], id }) as Slot;
    act(() => {
      result.current.update((p) => ({ ...p, slots: [slot("a"), ...p.slots] }));
      result.current.update((p) => ({ ...p, slots: [slot("b"), ...p.slots], peerOverflowFailover: false }));
    });
    expect(result.current.pool.slots.map((s) => s.id).slice(0, 2)).toEqual(["b", "a"]);
    expect(result.current.pool.slots).toHaveLength(start + 2);
    const kept = JSON.parse(localStorage.getItem("orv_desktop_p_orv-cloud_account_pool_v23") ?? "{}");
    expect([kept.slots.length, kept.peerOverflowFailover]).toEqual([start + 2, false]);

    // Another profile has its own pool; changes go to its item.
    rerender({ profile: "local-direct" });
    expect(result.current.pool.slots).toHaveLength(start);
    act(() => result.current.update((p) => ({ ...p, slots: p.slots.slice(1) })));
    expect(JSON.parse(localStorage.getItem("orv_desktop_p_local-direct_account_pool_v23") ?? "{}").slots).toHaveLength(start - 1);
    expect(JSON.parse(localStorage.getItem("orv_desktop_p_orv-cloud_account_pool_v23") ?? "{}").slots).toHaveLength(start + 2);
  });

  it("sends only other machines' slots as peers, and reads only a well-formed recommendation", () => {
    const peers = peerTelemetry(builtInPool(Date.now()));
    expect(peers.length).toBeGreaterThan(0);
    expect(peers.every((s) => s.scope === "node_local" && s.node_id === PEER_NODE.id && s.node_id !== LOCAL_NODE.id)).toBe(true);
    expect(readNodeRoute({ action: "route_to_peer", reason: "local_exhausted", remaining_pct: 70, recommended_node_label: 5 })).toEqual({
      action: "route_to_peer", reason: "local_exhausted", remaining_pct: 70,
      recommended_node_id: undefined, recommended_node_label: undefined, earliest_retry_at: undefined,
    });
    for (const bad of [null, [], "x", { action: "execute_local" }, { reason: "r", action: 1 }]) expect(readNodeRoute(bad)).toBeNull();
  });
});
