import { beforeEach, describe, expect, it } from "vitest";
import {
  LOCAL_NODE, PEER_NODE, PRESETS, type Quota, type Slot, barWidth, calibrate, formatQuota, formatResetsIn, loadPool,
  recommendPeer, savePool, slotFromPreset, slotStatus,
} from "./pool";

const NOW = Date.parse("2026-06-01T12:00:00Z");
const DAY = 86_400_000;
const iso = (ms: number) => new Date(ms).toISOString();
const q = (remaining: number, extra: Partial<Quota> = {}): Quota => ({ kind: "rolling_5h", unit: "pct", used: 100 - remaining, limit: 100, remaining_pct: remaining, ...extra });
const slot = (extra: Partial<Slot> = {}): Slot => ({
  id: "slot-claude_code-aaaaa", scope: "node_local", node_id: LOCAL_NODE.id, node_label: LOCAL_NODE.label, provider: "claude_code",
  account_label: "work", plan_tier: "Max 20x", billing_cycle: "monthly", expires_at: iso(NOW + 20 * DAY), auto_renew: true,
  status: "active", probe_source: "auto_probe", quotas: [q(80)], ...extra,
});

describe("slot status", () => {
  it.each([
    ["expired a minute ago, quota left", { expires_at: iso(NOW - 60_000) }, "active", false, "expired"],
    ["expired yesterday, in cooldown", { expires_at: iso(NOW - DAY) }, "cooldown", false, "expired"],
    ["a window at 0%", { quotas: [q(50), q(0)] }, "active", false, "exhausted"],
    ["exhausted beats cooldown", { quotas: [q(0)] }, "cooldown", false, "exhausted"],
    ["cooldown kept", {}, "cooldown", false, "cooldown"],
    ["cooldown cleared, 3 days left", { expires_at: iso(NOW + 3 * DAY) }, "cooldown", true, "expiring_soon"],
    ["cooldown beats expiring soon", { expires_at: iso(NOW + 3 * DAY) }, "cooldown", false, "cooldown"],
    ["6.5 days left", { expires_at: iso(NOW + 6.5 * DAY) }, "active", false, "active"],
    ["6 days left", { expires_at: iso(NOW + 6 * DAY) }, "active", false, "expiring_soon"],
    ["no expiry", { expires_at: undefined }, "active", false, "active"],
    ["unreadable expiry", { expires_at: "soon" }, "active", false, "active"],
  ] as const)("%s", (_, extra, previous, clear, want) => {
    expect(slotStatus(slot(extra as Partial<Slot>), previous, clear, NOW)).toBe(want);
  });
});

describe("texts of windows and times", () => {
  it.each([
    [90 * 60_000, "1h 30m"], [2 * DAY, "2d"], [26 * 3_600_000, "1d 2h"], [45 * 60_000, "45m"], [60 * 60_000, "1h"], [-5000, "0m"],
  ])("a reset %i ms away reads %s", (ms, want) => {
    expect(formatResetsIn(iso(NOW + ms), NOW)).toBe(want);
  });

  it("shows requests and dollars left of the limit, and a bar never narrower than 2%", () => {
    expect(formatQuota(q(84, { kind: "fast_requests", unit: "requests", used: 80, limit: 500 }))).toBe("420/500 req");
    expect(formatQuota(q(0, { kind: "fast_requests", unit: "requests", used: 600, limit: 500 }))).toBe("0/500 req");
    expect(formatQuota(q(80, { kind: "usd_credit", unit: "usd_cents", used: 500, limit: 2500 }))).toBe("$20.00 / $25.00");
    expect(formatQuota(q(37))).toBe("37%");
    expect([barWidth(q(0)), barWidth(q(1)), barWidth(q(55))]).toEqual([2, 2, 55]);
  });
});

describe("adding and calibrating slots", () => {
  it("adds a preset slot with its windows' resets, and a gateway slot whatever the tab", () => {
    const s = slotFromPreset(PRESETS[2], { label: "  team  ", days: "-5" }, false, NOW, () => 0);
    expect(s).toMatchObject({ id: "slot-cursor-00000", scope: "node_local", node_id: LOCAL_NODE.id, account_label: "team", status: "active" });
    expect(s.expires_at).toBe(iso(NOW + 30 * DAY));
    expect(s.quotas.map((x) => [x.kind, x.resets_at])).toEqual([["fast_requests", iso(NOW + 30 * DAY)], ["monthly", iso(NOW + 30 * DAY)]]);
    const g = slotFromPreset(PRESETS.find((p) => p.id === "custom_gateway_pool")!, { label: "", days: 3 }, false, NOW);
    expect(g).toMatchObject({ scope: "server_gateway", account_label: "Custom Gateway", billing_cycle: "payg", status: "expiring_soon" });
    expect(g.node_id).toBeUndefined();
    expect(slotFromPreset(PRESETS[0], { label: "x".repeat(100), days: "400" }, true, NOW).scope).toBe("server_gateway");
    expect(Array.from(slotFromPreset(PRESETS[0], { label: "é".repeat(100), days: "abc" }, false, NOW).account_label)).toHaveLength(64);
  });

  it("clamps the calibrated use to the window and keeps or clears the cooldown", () => {
    const cool = slot({ status: "cooldown", cooldown_until: iso(NOW + 3_600_000), expires_at: iso(NOW + 3 * DAY),
      quotas: [q(0, { kind: "fast_requests", unit: "requests", used: 500, limit: 500 }), q(40)] });
    const kept = calibrate(cool, { planTier: "", used: "120.4", clearCooldown: false }, NOW);
    expect(kept.quotas[0]).toMatchObject({ used: 120, remaining_pct: 76 });
    expect(kept.quotas[1]).toEqual(cool.quotas[1]);
    expect([kept.status, kept.plan_tier, kept.probe_source, kept.cooldown_until]).toEqual(["cooldown", "Max 20x", "manual_calibrated", cool.cooldown_until]);
    const cleared = calibrate(cool, { planTier: " Ultra ", used: 9999, clearCooldown: true }, NOW);
    expect(cleared.quotas[0]).toMatchObject({ used: 500, remaining_pct: 0 });
    expect([cleared.status, cleared.plan_tier, cleared.cooldown_until]).toEqual(["exhausted", "Ultra", undefined]);
    const fresh = calibrate(cool, { planTier: "", used: "-3", clearCooldown: true }, NOW);
    expect([fresh.quotas[0].used, fresh.quotas[0].remaining_pct, fresh.status]).toEqual([0, 100, "expiring_soon"]);
    expect(Number.isInteger(calibrate(slot({ quotas: [q(0, { limit: 3, used: 0 })] }), { planTier: "", used: 1, clearCooldown: false }, NOW).quotas[0].remaining_pct)).toBe(true);
  });
});

describe("peer overflow", () => {
  const peer = (remaining: number, extra: Partial<Slot> = {}) =>
    slot({ id: `peer-${remaining}`, node_id: PEER_NODE.id, node_label: PEER_NODE.label, quotas: [q(remaining)], ...extra });
  it.each([
    ["local capacity", [slot({ quotas: [q(20)] }), peer(90)], "local_available", null],
    ["best peer", [slot({ quotas: [q(10)] }), peer(30), peer(70), peer(95, { status: "cooldown" })], "peer_overflow_recommended", "peer-70"],
    ["local slot unusable", [slot({ status: "cooldown" }), peer(25)], "peer_overflow_recommended", "peer-25"],
    ["peers too low", [slot({ quotas: [q(5)] }), peer(19)], "no_peer_capacity", null],
    ["other provider", [slot({ quotas: [q(5)] }), peer(90, { provider: "codex" })], "no_peer_capacity", null],
  ] as const)("%s", (_, slots, reason, id) => {
    const r = recommendPeer([...slots]);
    expect(r.reason).toBe(reason);
    expect(r.route ? r.slot.id : null).toBe(id);
  });
});

describe("the stored pool", () => {
  beforeEach(() => localStorage.clear());
  const builtIn = () => [slot({ id: "built-in" })];

  it("is kept per profile, and is the built-in one when nothing usable is kept", () => {
    expect(loadPool("lab-1", builtIn, NOW)).toEqual({ slots: [slot({ id: "built-in" })], peerOverflowFailover: true });
    savePool("lab-1", { slots: [slot({ id: "mine" })], peerOverflowFailover: false });
    expect(loadPool("lab-1", builtIn, NOW).slots.map((s) => s.id)).toEqual(["mine"]);
    expect(loadPool("lab-1", builtIn, NOW).peerOverflowFailover).toBe(false);
    expect(loadPool("lab-2", builtIn, NOW).slots.map((s) => s.id)).toEqual(["built-in"]);
    localStorage.setItem("orv_desktop_p_lab-2_account_pool_v23", JSON.stringify({ slots: [], peerOverflowFailover: false }));
    expect(loadPool("lab-2", builtIn, NOW)).toEqual({ slots: [slot({ id: "built-in" })], peerOverflowFailover: true });
    localStorage.setItem("orv_desktop_p_lab-3_account_pool_v23", JSON.stringify({ slots: [slot(), { id: 1 }, { ...slot(), provider: "other" }], peerOverflowFailover: 1 }));
    expect(loadPool("lab-3", builtIn, NOW)).toEqual({ slots: [slot()], peerOverflowFailover: true });
  });
});
