// The account pool panel's model: agent-tool account slots with their
// quota windows, expiry and cooldown, plan presets, the status rule, the
// texts of windows and times, and the recommendation to send work to a
// peer machine when local slots run low. The pool is kept per server
// profile in the page's storage.

import { readPerProfile, writePerProfile } from "../servers/profiles";

export type Provider = "claude_code" | "codex" | "cursor" | "google_agy" | "gemini_cli" | "grok" | "custom_gateway";
export type Scope = "node_local" | "server_gateway";
export type SlotStatus = "active" | "expiring_soon" | "cooldown" | "exhausted" | "expired" | "auth_error";
export type QuotaKind = "rolling_5h" | "weekly" | "monthly" | "fast_requests" | "usd_credit" | "daily_budget";
export type QuotaUnit = "pct" | "requests" | "usd_cents";
export type ProbeSource = "auto_probe" | "header_429" | "manual_calibrated";

export interface Quota {
  kind: QuotaKind;
  unit: QuotaUnit;
  used: number;
  limit: number;
  remaining_pct: number;
  resets_at?: string;
}

export interface Slot {
  id: string;
  scope: Scope;
  node_id?: string;
  node_label?: string;
  provider: Provider;
  account_label: string;
  plan_tier: string;
  billing_cycle: "monthly" | "payg";
  expires_at?: string;
  auto_renew: boolean;
  status: SlotStatus;
  cooldown_until?: string;
  probe_source: ProbeSource;
  quotas: Quota[];
  updated_at?: string;
}

export interface Pool {
  slots: Slot[];
  peerOverflowFailover: boolean;
}

export const POOL_ITEM = "account_pool_v23";
export const LOCAL_NODE = { id: "node-orv-desktop-arm64", label: "MacBook Pro (This Mac)" };
export const PEER_NODE = { id: "node-mac-studio-m4", label: "Mac Studio M4" };
const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

export const PROVIDER_LABELS: Record<Provider, string> = {
  claude_code: "Claude Code", codex: "Codex", cursor: "Cursor", google_agy: "Google AGY", gemini_cli: "Gemini CLI",
  grok: "Grok", custom_gateway: "Custom Gateway",
};

export interface Preset {
  id: string;
  provider: Provider;
  plan_tier: string;
  name: string;
  probe_source: ProbeSource;
  billing_cycle: "monthly" | "payg";
  scope: Scope;
  quotas: [QuotaKind, QuotaUnit, number][];
}

export const PRESETS: readonly Preset[] = [
  { id: "claude_max_20x", provider: "claude_code", plan_tier: "Max 20x", name: "Claude Max 20x", probe_source: "auto_probe", billing_cycle: "monthly", scope: "node_local", quotas: [["rolling_5h", "pct", 100], ["weekly", "pct", 100]] },
  { id: "codex_pro", provider: "codex", plan_tier: "Pro", name: "Codex Pro", probe_source: "auto_probe", billing_cycle: "monthly", scope: "node_local", quotas: [["rolling_5h", "pct", 100], ["weekly", "pct", 100]] },
  { id: "cursor_legacy_500", provider: "cursor", plan_tier: "Legacy 500 Fast", name: "Cursor Legacy 500 Fast", probe_source: "manual_calibrated", billing_cycle: "monthly", scope: "node_local", quotas: [["fast_requests", "requests", 500], ["monthly", "pct", 100]] },
  { id: "google_agy_ultra", provider: "google_agy", plan_tier: "AI Ultra", name: "Google AGY Ultra", probe_source: "auto_probe", billing_cycle: "monthly", scope: "node_local", quotas: [["rolling_5h", "pct", 100], ["weekly", "pct", 100]] },
  { id: "gemini_cli_pro", provider: "gemini_cli", plan_tier: "Pro", name: "Gemini CLI Pro", probe_source: "auto_probe", billing_cycle: "monthly", scope: "node_local", quotas: [["rolling_5h", "pct", 100], ["daily_budget", "usd_cents", 2500]] },
  { id: "grok_ultra", provider: "grok", plan_tier: "Grok Ultra", name: "Grok Ultra", probe_source: "header_429", billing_cycle: "monthly", scope: "node_local", quotas: [["rolling_5h", "pct", 100], ["monthly", "pct", 100]] },
  { id: "custom_gateway_pool", provider: "custom_gateway", plan_tier: "LiteLLM / OpenRouter", name: "Custom Gateway", probe_source: "auto_probe", billing_cycle: "payg", scope: "server_gateway", quotas: [["daily_budget", "usd_cents", 5000], ["usd_credit", "usd_cents", 25000]] },
];

function cut(s: string, n: number): string {
  return Array.from(s).slice(0, n).join("");
}

// Whole days to expiry, rounded up; null without a readable date.
export function daysToExpiry(expiresAt: string | undefined, now: number): number | null {
  if (!expiresAt) return null;
  const t = Date.parse(expiresAt);
  if (Number.isNaN(t)) return null;
  return Math.ceil((t - now) / DAY_MS);
}

export function isExpiringSoon(slot: Pick<Slot, "status" | "expires_at">, now: number): boolean {
  if (slot.status === "expiring_soon") return true;
  const d = daysToExpiry(slot.expires_at, now);
  return d !== null && d >= 0 && d <= 6;
}

// Precedence: expired, exhausted, cooldown (unless cleared), expiring soon,
// active. A slot is expired from the moment of its expiry (rounding up to
// whole days would call one that ended hours ago "expiring soon").
export function slotStatus(
  slot: Pick<Slot, "expires_at" | "quotas">, previous: SlotStatus, clearCooldown: boolean, now: number,
): SlotStatus {
  const expiry = slot.expires_at ? Date.parse(slot.expires_at) : NaN;
  if (!Number.isNaN(expiry) && expiry <= now) return "expired";
  if (slot.quotas.some((q) => q.remaining_pct <= 0)) return "exhausted";
  if (previous === "cooldown" && !clearCooldown) return "cooldown";
  const d = daysToExpiry(slot.expires_at, now);
  if (d !== null && d < 7) return "expiring_soon";
  return "active";
}

export function lowestRemaining(slot: Pick<Slot, "quotas">): number {
  return slot.quotas.length === 0 ? 0 : Math.min(...slot.quotas.map((q) => q.remaining_pct));
}

// "1h 30m", "45m", "2d", "1d 2h".
export function formatResetsIn(resetsAt: string, now: number): string {
  const minutes = Math.max(0, Math.round((Date.parse(resetsAt) - now) / 60_000));
  if (minutes < 60) return `${minutes}m`;
  if (minutes < 24 * 60) {
    const m = minutes % 60;
    return `${Math.floor(minutes / 60)}h${m ? ` ${m}m` : ""}`;
  }
  const hours = Math.floor(minutes / 60);
  const h = hours % 24;
  return `${Math.floor(hours / 24)}d${h ? ` ${h}h` : ""}`;
}

const dollars = (cents: number) => "$" + (cents / 100).toFixed(2);

// A window's value: remaining percent, requests left of the limit, or
// dollars left of the limit (limit less used).
export function formatQuota(q: Quota): string {
  if (q.unit === "pct") return `${q.remaining_pct}%`;
  if (q.unit === "requests") return `${Math.max(0, q.limit - q.used)}/${q.limit} req`;
  if (q.unit === "usd_cents") return `${dollars(Math.max(0, q.limit - q.used))} / ${dollars(q.limit)}`;
  return `${q.remaining_pct}/${q.limit}`;
}

export function barWidth(q: Quota): number {
  return Math.max(2, Math.min(100, q.remaining_pct));
}

export function barColour(q: Quota): "red" | "amber" | "green" {
  return q.remaining_pct <= 15 ? "red" : q.remaining_pct <= 40 ? "amber" : "green";
}

const RESET_AFTER: Partial<Record<QuotaKind, number>> = {
  rolling_5h: 5 * HOUR_MS, weekly: 7 * DAY_MS, monthly: 30 * DAY_MS, fast_requests: 30 * DAY_MS, daily_budget: 24 * HOUR_MS,
};

function randomId(random: () => number): string {
  const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  let out = "";
  for (let i = 0; i < 5; i++) out += alphabet[Math.floor(random() * 36) % 36];
  return out;
}

// A slot from a preset. Days outside 0..365 or unreadable give 30.
export function slotFromPreset(
  preset: Preset, form: { label: string; days: string | number }, gatewayTab: boolean, now: number, random: () => number = Math.random,
): Slot {
  const n = typeof form.days === "number" ? form.days : form.days.trim() === "" ? NaN : Number(form.days);
  const days = Number.isFinite(n) && n >= 0 && n <= 365 ? Math.round(n) : 30;
  const scope: Scope = gatewayTab || preset.scope === "server_gateway" ? "server_gateway" : "node_local";
  const quotas: Quota[] = preset.quotas.map(([kind, unit, limit]) => {
    const q: Quota = { kind, unit, used: 0, limit, remaining_pct: 100 };
    const after = RESET_AFTER[kind];
    if (after !== undefined) q.resets_at = new Date(now + after).toISOString();
    return q;
  });
  const slot: Slot = {
    id: `slot-${preset.provider}-${randomId(random)}`,
    scope,
    provider: preset.provider,
    account_label: cut(form.label.trim(), 64) || preset.name,
    plan_tier: preset.plan_tier,
    billing_cycle: preset.billing_cycle,
    expires_at: new Date(now + days * DAY_MS).toISOString(),
    auto_renew: true,
    status: "active",
    probe_source: "manual_calibrated",
    quotas,
    updated_at: new Date(now).toISOString(),
  };
  if (scope === "node_local") Object.assign(slot, { node_id: LOCAL_NODE.id, node_label: LOCAL_NODE.label });
  slot.status = slotStatus(slot, "active", true, now);
  return slot;
}

// The slot after a manual calibration of its first window.
export function calibrate(
  slot: Slot, form: { planTier: string; used: string | number; clearCooldown: boolean }, now: number,
): Slot {
  const quotas = slot.quotas.map((q) => ({ ...q }));
  const first = quotas[0];
  if (first) {
    const n = typeof form.used === "number" ? form.used : form.used.trim() === "" ? NaN : Number(form.used);
    const used = Math.min(Math.max(Math.round(Number.isFinite(n) ? n : first.used), 0), Math.max(first.limit, 0));
    first.used = used;
    first.remaining_pct = first.limit > 0 ? Math.min(100, Math.max(0, Math.round(((first.limit - used) / first.limit) * 100))) : 0;
  }
  const next: Slot = {
    ...slot,
    quotas,
    plan_tier: cut(form.planTier.trim(), 64) || slot.plan_tier,
    probe_source: "manual_calibrated",
    updated_at: new Date(now).toISOString(),
  };
  if (form.clearCooldown) delete next.cooldown_until;
  next.status = slotStatus(next, slot.status, form.clearCooldown, now);
  return next;
}

export type Route =
  | { route: false; reason: "local_available" | "no_peer_capacity" }
  | { route: true; reason: "peer_overflow_recommended"; slot: Slot };

const usable = (s: Slot) => s.status === "active" || s.status === "expiring_soon";

export function recommendPeer(slots: Slot[], provider: Provider = "claude_code", thresholdPct = 20, localNode = LOCAL_NODE.id): Route {
  const local = slots.filter((s) => s.scope === "node_local" && s.node_id === localNode && s.provider === provider && usable(s));
  const best = Math.max(-Infinity, ...local.map(lowestRemaining));
  if (best >= thresholdPct) return { route: false, reason: "local_available" };
  const peers = slots
    .filter((s) => s.scope === "node_local" && s.node_id !== localNode && s.provider === provider && usable(s) && lowestRemaining(s) >= thresholdPct)
    .sort((a, b) => lowestRemaining(b) - lowestRemaining(a));
  return peers.length ? { route: true, reason: "peer_overflow_recommended", slot: peers[0] } : { route: false, reason: "no_peer_capacity" };
}

// The pool kept for a profile; the built-in pool when nothing usable is kept.
export function loadPool(profileId: string, builtIn: (now: number) => Slot[], now: number, storage?: Storage | null): Pool {
  const raw = readPerProfile<unknown>(profileId, POOL_ITEM, null, storage);
  const r = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  if (!Array.isArray(r.slots) || r.slots.length === 0) return { slots: builtIn(now), peerOverflowFailover: true };
  return {
    slots: r.slots.filter(isSlotLike),
    peerOverflowFailover: typeof r.peerOverflowFailover === "boolean" ? r.peerOverflowFailover : true,
  };
}

export function savePool(profileId: string, pool: Pool, storage?: Storage | null): boolean {
  return writePerProfile(profileId, POOL_ITEM, pool, storage);
}

// Stored slots are read back only when their shape is sound.
function isSlotLike(v: unknown): v is Slot {
  if (typeof v !== "object" || v === null) return false;
  const s = v as Record<string, unknown>;
  return typeof s.id === "string" && typeof s.provider === "string" && s.provider in PROVIDER_LABELS &&
    (s.scope === "node_local" || s.scope === "server_gateway") && typeof s.account_label === "string" &&
    typeof s.plan_tier === "string" && typeof s.status === "string" && Array.isArray(s.quotas) &&
    s.quotas.every((q) => typeof q === "object" && q !== null && typeof (q as Quota).remaining_pct === "number" &&
      typeof (q as Quota).used === "number" && typeof (q as Quota).limit === "number");
}

// The pool shown before the operator keeps one: example slots (their labels
// say so) on this machine, a peer machine and a team gateway, dated from
// the loading time.
export function builtInPool(now: number): Slot[] {
  const at = (ms: number) => new Date(now + ms).toISOString();
  const local = { scope: "node_local" as const, node_id: LOCAL_NODE.id, node_label: LOCAL_NODE.label };
  const peer = { scope: "node_local" as const, node_id: PEER_NODE.id, node_label: PEER_NODE.label };
  const win = (kind: QuotaKind, unit: QuotaUnit, used: number, limit: number, resetMs?: number): Quota => ({
    kind, unit, used, limit, remaining_pct: limit > 0 ? Math.max(0, Math.min(100, Math.round(((limit - used) / limit) * 100))) : 0,
    ...(resetMs !== undefined ? { resets_at: at(resetMs) } : {}),
  });
  const base = { billing_cycle: "monthly" as const, auto_renew: true, status: "active" as SlotStatus };
  const slots: Slot[] = [
    { ...base, ...local, id: "slot-example-claude", provider: "claude_code", account_label: "Example: work", plan_tier: "Max 20x", expires_at: at(21 * DAY_MS), probe_source: "auto_probe", quotas: [win("rolling_5h", "pct", 88, 100, 2 * HOUR_MS), win("weekly", "pct", 40, 100, 4 * DAY_MS)] },
    { ...base, ...local, id: "slot-example-codex", provider: "codex", account_label: "Example: personal", plan_tier: "Pro", expires_at: at(4 * DAY_MS), probe_source: "auto_probe", quotas: [win("rolling_5h", "pct", 30, 100, 3 * HOUR_MS), win("weekly", "pct", 20, 100, 6 * DAY_MS)] },
    { ...base, ...local, id: "slot-example-cursor", provider: "cursor", account_label: "Example: editor", plan_tier: "Legacy 500 Fast", expires_at: at(17 * DAY_MS), probe_source: "manual_calibrated", quotas: [win("fast_requests", "requests", 80, 500, 17 * DAY_MS), win("monthly", "pct", 35, 100, 17 * DAY_MS)] },
    { ...base, ...local, id: "slot-example-agy", provider: "google_agy", account_label: "Example: research", plan_tier: "AI Ultra", expires_at: at(40 * DAY_MS), probe_source: "auto_probe", quotas: [win("rolling_5h", "pct", 10, 100, HOUR_MS), win("weekly", "pct", 25, 100, 5 * DAY_MS)] },
    { ...base, ...local, id: "slot-example-grok", provider: "grok", account_label: "Example: rate-limited", plan_tier: "Grok Ultra", expires_at: at(12 * DAY_MS), status: "cooldown", cooldown_until: at(45 * 60_000), probe_source: "header_429", quotas: [win("rolling_5h", "pct", 70, 100, 45 * 60_000), win("monthly", "pct", 50, 100, 12 * DAY_MS)] },
    { ...base, ...peer, id: "slot-example-peer-claude", provider: "claude_code", account_label: "Example: studio", plan_tier: "Max 20x", expires_at: at(25 * DAY_MS), probe_source: "auto_probe", quotas: [win("rolling_5h", "pct", 15, 100, 4 * HOUR_MS), win("weekly", "pct", 30, 100, 3 * DAY_MS)] },
    { ...base, ...peer, id: "slot-example-peer-gemini", provider: "gemini_cli", account_label: "Example: studio", plan_tier: "Pro", expires_at: at(9 * DAY_MS), probe_source: "auto_probe", quotas: [win("rolling_5h", "pct", 5, 100, 2 * HOUR_MS), win("daily_budget", "usd_cents", 900, 2500, 10 * HOUR_MS)] },
    { ...base, scope: "server_gateway", id: "slot-example-gateway", provider: "custom_gateway", account_label: "Example: team gateway", plan_tier: "LiteLLM / OpenRouter", billing_cycle: "payg", probe_source: "auto_probe", quotas: [win("daily_budget", "usd_cents", 1200, 5000, 8 * HOUR_MS), win("usd_credit", "usd_cents", 6000, 25000)] },
  ];
  return slots.map((s) => ({ ...s, status: slotStatus(s, s.status, false, now) }));
}
