// The account pool panel: the node's own agent-tool accounts (from the
// node, calibrated through it), and a planning pool the operator keeps in
// this page per server profile, with presets, calibration, scope tabs and
// the peer-overflow recommendation (the page's own, and the node's for the
// pool's peer slots). Slots of the planning pool are the page's own: only
// their peer slots' quota telemetry goes to the node, for its
// recommendation. The pool's state is the workbench's (useAccountPool), so
// every view of the panel shows the same pool.

import { useEffect, useMemo, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import { type TextKey, t } from "../i18n";
import { type KitStatus, StatusBadge } from "../kit/StatusBadge";
import type { ToastKind } from "../kit/toasts";
import {
  LOCAL_NODE, PRESETS, PROVIDER_LABELS, type Quota, type QuotaKind, type Slot, barColour, barWidth, calibrate, daysToExpiry,
  formatQuota, formatResetsIn, isExpiringSoon, lowestRemaining, recommendPeer, slotFromPreset,
} from "../accounts/pool";
import { type AccountPoolApi, type NodeRouteState, ROUTE_PROVIDER } from "../accounts/useAccountPool";

const KIND_LABELS: Record<QuotaKind, TextKey> = {
  rolling_5h: "v23.accounts.quotaKinds.rolling_5h",
  weekly: "v23.accounts.quotaKinds.weekly",
  monthly: "v23.accounts.quotaKinds.monthly",
  fast_requests: "v23.accounts.quotaKinds.fast_requests",
  usd_credit: "v23.accounts.quotaKinds.usd_credit",
  daily_budget: "v23.accounts.quotaKinds.daily_budget",
};
const PROBE_LABELS: Record<string, TextKey> = {
  auto_probe: "v23.accounts.probeSources.auto_probe",
  header_429: "v23.accounts.probeSources.header_429",
  manual_calibrated: "v23.accounts.probeSources.manual_calibrated",
};
const BAR = { red: "bg-red-600", amber: "bg-amber-500", green: "bg-emerald-600" };
type ScopeTab = "this_machine" | "all_machines" | "team_gateway";
const TABS: [ScopeTab, TextKey, TextKey][] = [
  ["this_machine", "v23.accounts.scopeThisMachine", "extra.cliSlotNotes.thisMachine"],
  ["all_machines", "v23.accounts.scopeAllMachines", "extra.cliSlotNotes.allMachines"],
  ["team_gateway", "v23.accounts.scopeTeamGateway", "extra.cliSlotNotes.teamGateway"],
];
const NODE_ACTIONS: Record<string, TextKey> = {
  execute_local: "accounts.nodeRouteLocal", route_to_peer: "accounts.nodeRoutePeer", unavailable: "accounts.nodeRouteNone",
};

// The node's recommendation for the provider the pool's own recommendation
// is about, or why there is none.
function NodeRouteLine({ s }: { s: NodeRouteState }) {
  let text: string;
  if (s.state === "waiting") text = "…";
  else if (s.state === "unavailable") text = t("accounts.nodeRouteUnavailable");
  else if (s.state === "error") text = `${t("extra.nativeErrorPrefix")}: ${s.error}`;
  else {
    const r = s.route;
    const action = NODE_ACTIONS[r.action] ? t(NODE_ACTIONS[r.action]) : r.action;
    const where = r.recommended_node_label || r.recommended_node_id;
    text = `${action}${where ? ` → ${where}` : ""}${r.remaining_pct !== undefined && where ? ` (${r.remaining_pct}%)` : ""} · ${r.reason}`;
  }
  return (
    <p className="text-xs" data-testid="node-route" data-state={s.state} data-action={s.state === "ready" ? s.route.action : undefined}>
      <span className="font-medium">{`${t("accounts.nodeRouteHeading")} (${PROVIDER_LABELS[ROUTE_PROVIDER]}): `}</span>
      <span className={s.state === "error" ? "text-red-800" : ""}>{text}</span>
    </p>
  );
}

export function statusBadge(slot: Slot, now: number): [KitStatus, TextKey] {
  if (slot.status === "cooldown") return ["waiting", "v23.accounts.cooldownBadge"];
  if (slot.status === "exhausted") return ["needs_you", "v23.accounts.exhaustedBadge"];
  if (slot.status === "expired") return ["needs_you", "v23.accounts.expiredBadge"];
  if (slot.status === "auth_error") return ["error", "accounts.statusAuthError"];
  if (isExpiringSoon(slot, now)) return ["needs_you", "v23.accounts.expiringSoonBadge"];
  return ["done", "v23.accounts.activeBadge"];
}

function Window({ q, now }: { q: Quota; now: number }) {
  const kind = KIND_LABELS[q.kind as QuotaKind];
  return (
    <div className="flex flex-col gap-0.5" data-quota={q.kind}>
      <div className="flex justify-between text-xs">
        <span>{kind ? t(kind) : q.kind}</span>
        <span className="font-mono">{formatQuota(q)}</span>
      </div>
      <div className="h-1.5 rounded bg-slate-200">
        <div className={`h-1.5 rounded ${BAR[barColour(q)]}`} style={{ width: `${barWidth(q)}%` }} />
      </div>
      {q.resets_at && !Number.isNaN(Date.parse(q.resets_at)) && (
        <span className="text-xs text-slate-600">{`${t("v23.accounts.resetsInPrefix")} ${formatResetsIn(q.resets_at, now)}`}</span>
      )}
    </div>
  );
}

function SlotCard({ slot, now, onCalibrate }: { slot: Slot; now: number; onCalibrate: (s: Slot, form: { planTier: string; used: string; clearCooldown: boolean }) => void }) {
  const [open, setOpen] = useState(false);
  const [planTier, setPlanTier] = useState(slot.plan_tier);
  const [used, setUsed] = useState(String(slot.quotas[0]?.used ?? 0));
  const [clear, setClear] = useState(slot.status === "cooldown");
  const [badge, label] = statusBadge(slot, now);
  const days = daysToExpiry(slot.expires_at, now);
  const soon = isExpiringSoon(slot, now);
  const provider = PROVIDER_LABELS[slot.provider as keyof typeof PROVIDER_LABELS] ?? slot.provider;
  const where = slot.scope === "server_gateway" ? t("accounts.gatewayScope") : slot.node_label || slot.node_id || "";
  return (
    <li className="flex flex-col gap-1 rounded-md border border-slate-300 p-2" data-slot={slot.id} data-status={slot.status}>
      <div className="flex items-start gap-2">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-medium">{`${provider} · ${slot.account_label}`}</span>
          <span className="text-xs text-slate-700">
            {slot.plan_tier}
            {soon && days !== null && <span className="ml-1 text-amber-800">{`${t("v23.accounts.expiringSoonBadge")} (${days}${t("v23.accounts.daysSuffix")})`}</span>}
          </span>
          <span className="text-xs text-slate-600">{`${where} · ${t(PROBE_LABELS[slot.probe_source] ?? "v23.accounts.probeSources.auto_probe")}`}</span>
          {!soon && days !== null && days >= 0 && (
            <span className="text-xs text-slate-600">{`${t("v23.accounts.expiresInPrefix")} ${days}${t("v23.accounts.daysSuffix")}${slot.auto_renew ? ` (${t("v23.accounts.autoRenewLabel")})` : ""}`}</span>
          )}
        </div>
        <StatusBadge status={badge} label={t(label)} />
      </div>
      {slot.quotas.map((q, i) => <Window key={`${q.kind}-${i}`} q={q} now={now} />)}
      <button className="self-start rounded-md border border-slate-400 px-2 py-0.5 text-xs" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("v23.accounts.calibrateBtn")}
      </button>
      {open && (
        <form
          className="flex flex-col gap-1 rounded-md bg-slate-50 p-2 text-xs"
          onSubmit={(e) => {
            e.preventDefault();
            onCalibrate(slot, { planTier, used, clearCooldown: clear });
            setOpen(false);
          }}
        >
          <label className="flex flex-col">
            {t("v23.accounts.planTierInput")}
            <input className="rounded border border-slate-400 px-1" value={planTier} onChange={(e) => setPlanTier(e.target.value)} />
          </label>
          <label className="flex flex-col">
            {t("v23.accounts.usedQuotaInput")}
            <input type="number" min={0} max={slot.quotas[0]?.limit ?? 100000} className="rounded border border-slate-400 px-1" value={used} onChange={(e) => setUsed(e.target.value)} />
          </label>
          <label className="flex items-center gap-1">
            <input type="checkbox" checked={clear} onChange={(e) => setClear(e.target.checked)} />
            {t("v23.accounts.clearCooldownBtn")}
          </label>
          <span className="flex gap-1">
            <button type="submit" className="rounded-md bg-indigo-700 px-2 py-0.5 text-white">{t("v23.accounts.saveCalibrationBtn")}</button>
            <button type="button" className="rounded-md border border-slate-400 px-2 py-0.5" onClick={() => setOpen(false)}>{t("v23.accounts.cancelBtn")}</button>
          </span>
        </form>
      )}
    </li>
  );
}

export function AccountPool({ api, client, toast, compact = false }: {
  api: AccountPoolApi; client: DesktopClient; toast: (kind: ToastKind, text: string, id?: string) => void; compact?: boolean;
}) {
  const now = Date.now();
  const { pool, update, nodeSlots, reloadNode, nodeRoute, watch } = api;
  useEffect(watch, [watch]);
  const [tab, setTab] = useState<ScopeTab>("this_machine");
  const [preset, setPreset] = useState(PRESETS[0].id);
  const [label, setLabel] = useState("");
  const [days, setDays] = useState("30");

  const calibrateNode = async (s: Slot, form: { planTier: string; used: string; clearCooldown: boolean }) => {
    const next = calibrate(s, form, Date.now());
    const o = await client.callRpc<Slot>("account.slot.calibrate", {
      id: s.id, plan_tier: next.plan_tier, quotas: next.quotas, clear_cooldown: form.clearCooldown,
    });
    if (o.error || !o.live) {
      toast("error", `account.slot.calibrate: ${o.error ?? t("app.offlineHint")}`);
      return;
    }
    await reloadNode();
  };

  const shown = useMemo(
    () => pool.slots.filter((s) =>
      tab === "team_gateway" ? s.scope === "server_gateway"
        : tab === "all_machines" ? s.scope === "node_local"
        : s.scope === "node_local" && s.node_id === LOCAL_NODE.id),
    [pool.slots, tab],
  );
  const count = (tb: ScopeTab) => pool.slots.filter((s) =>
    tb === "team_gateway" ? s.scope === "server_gateway" : tb === "all_machines" ? s.scope === "node_local" : s.scope === "node_local" && s.node_id === LOCAL_NODE.id).length;
  const available = shown.filter((s) => s.status === "active" || s.status === "expiring_soon").length;
  const expiring = shown.filter((s) => isExpiringSoon(s, now)).length;
  const cooling = shown.filter((s) => s.status === "cooldown").length;
  const route = recommendPeer(pool.slots);

  const add = () => {
    const p = PRESETS.find((x) => x.id === preset) ?? PRESETS[0];
    const slot = slotFromPreset(p, { label, days }, tab === "team_gateway", Date.now());
    update((cur) => ({ ...cur, slots: [slot, ...cur.slots] }));
    setLabel("");
    if (slot.scope === "server_gateway") setTab("team_gateway");
  };

  return (
    <section className="flex flex-col gap-3 text-sm" aria-labelledby={compact ? "pool-heading-compact" : "pool-heading"}>
      <h3 id={compact ? "pool-heading-compact" : "pool-heading"} className="font-medium">{t("v23.accounts.heading")}</h3>
      {!compact && <p className="text-slate-600">{t("v23.accounts.subtitle")}</p>}
      <p className="rounded-md bg-emerald-50 p-2 text-xs text-emerald-900">{t("v23.accounts.securityBanner")}</p>

      <div className="flex flex-col gap-1">
        <h4 className="text-xs font-medium text-slate-700">{t("accounts.nodeHeading")}</h4>
        {nodeSlots === null ? (
          <p className="text-slate-600">{t("pairing.nodeOffline")}</p>
        ) : nodeSlots.length === 0 ? (
          <p className="text-slate-600">{t("accounts.nodeEmpty")}</p>
        ) : (
          <ul className="flex flex-col gap-2" data-testid="node-slots">
            {nodeSlots.map((s) => <SlotCard key={s.id} slot={s} now={now} onCalibrate={(x, f) => void calibrateNode(x, f)} />)}
          </ul>
        )}
      </div>

      <div className="flex flex-col gap-2" data-testid="planning-pool">
        <h4 className="text-xs font-medium text-slate-700">{t("accounts.localHeading")}</h4>
        <p className="text-xs text-slate-600">{t("accounts.localNote")}</p>
        <div role="tablist" className="flex gap-1">
          {TABS.map(([id, key]) => (
            <button key={id} role="tab" aria-selected={tab === id} onClick={() => setTab(id)}
              className={`rounded-md px-2 py-0.5 text-xs ${tab === id ? "bg-slate-800 text-white" : "border border-slate-300"}`}>
              {`${t(key)} (${count(id)})`}
            </button>
          ))}
        </div>
        <p className="text-xs text-slate-600">{t(TABS.find(([id]) => id === tab)![2])}</p>
        <p className="text-xs text-slate-700" data-testid="pool-summary">
          {`${available}/${shown.length} ${t("v23.accounts.summaryAvailable")}`}
          {expiring > 0 && ` · ${expiring} ${t("v23.accounts.summaryExpiringSoon")}`}
          {cooling > 0 && ` · ${cooling} ${t("v23.accounts.summaryCooldown")}`}
        </p>
        <h5 className="text-xs font-medium text-slate-700">{t("v23.accounts.addPresetHeading")}</h5>
        <form className="flex flex-wrap items-end gap-2" onSubmit={(e) => { e.preventDefault(); add(); }}>
          <label className="flex flex-col text-xs">
            {t("v23.accounts.presetSelectLabel")}
            <select className="rounded border border-slate-400 px-1 py-0.5" value={preset} onChange={(e) => setPreset(e.target.value)}>
              {PRESETS.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            </select>
          </label>
          <label className="flex flex-col text-xs">
            {t("v23.accounts.slotLabelInput")}
            <input className="rounded border border-slate-400 px-1 py-0.5" value={label} maxLength={256} placeholder={t("v23.accounts.slotLabelPlaceholder")} onChange={(e) => setLabel(e.target.value)} />
          </label>
          <label className="flex flex-col text-xs">
            {t("v23.accounts.expiryDaysInput")}
            <input type="number" min={0} max={365} className="w-20 rounded border border-slate-400 px-1 py-0.5" value={days} onChange={(e) => setDays(e.target.value)} />
          </label>
          <button type="submit" className="rounded-md bg-indigo-700 px-2 py-1 text-white">{t("v23.accounts.addSlotBtn")}</button>
        </form>
        {shown.length === 0 ? (
          <p className="text-slate-600">{t("v23.accounts.emptyScopeHint")}</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {shown.map((s) => (
              <SlotCard key={s.id} slot={s} now={now}
                onCalibrate={(x, f) => update((cur) => ({ ...cur, slots: cur.slots.map((y) => (y.id === x.id ? calibrate(y, f, Date.now()) : y)) }))} />
            ))}
          </ul>
        )}
        <label className="flex items-center justify-between gap-2">
          <span className="flex flex-col">
            <span>{t("v23.accounts.peerFailoverHeading")}</span>
            <span className="text-xs text-slate-600">{t("v23.accounts.peerFailoverDesc")}</span>
          </span>
          <span className="flex items-center gap-1 text-xs">
            {pool.peerOverflowFailover ? t("extra.toggleOn") : t("extra.toggleOff")}
            <input type="checkbox" role="switch" checked={pool.peerOverflowFailover} onChange={(e) => {
              const on = e.target.checked;
              update((cur) => ({ ...cur, peerOverflowFailover: on }));
            }} />
          </span>
        </label>
        {pool.peerOverflowFailover && route.route && (
          <p className="rounded-md bg-sky-50 p-2 text-xs text-sky-900" data-testid="overflow-route">
            {`${t("v23.accounts.peerFailoverRecommendation")}: ${PROVIDER_LABELS.claude_code} → ${route.slot.node_label ?? route.slot.node_id} (${route.slot.plan_tier} · ${lowestRemaining(route.slot)}%)`}
            <br />
            {t("v23.accounts.peerFailoverNoCredentialsNote")}
          </p>
        )}
        {pool.peerOverflowFailover && <NodeRouteLine s={nodeRoute} />}
      </div>
    </section>
  );
}

