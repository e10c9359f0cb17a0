// The account pool as React state, held once by the workbench and shared by
// every view of it (the settings dialog and the app server tab), so a slot
// added or calibrated in one shows in the other and neither saves a stale
// copy over the other's change. It also holds the node's own slots and the
// node's route recommendation for the pool's peer slots.

import { useCallback, useEffect, useRef, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import type { ToastKind } from "../kit/toasts";
import { LOCAL_NODE, type Pool, type Slot, builtInPool, loadPool, savePool } from "./pool";

// The provider and threshold the page's own recommendation uses too.
export const ROUTE_PROVIDER = "claude_code";
export const ROUTE_MIN_REMAINING_PCT = 20;
// Changes of the pool within this time make one recommendation request.
const ROUTE_DEBOUNCE_MS = 300;

// The node's answer to task.route.recommend, as far as the page shows it.
export interface NodeRoute {
  action: string;
  reason: string;
  recommended_node_id?: string;
  recommended_node_label?: string;
  remaining_pct?: number;
  earliest_retry_at?: string;
}

export type NodeRouteState =
  | { state: "waiting" }
  | { state: "unavailable" }
  | { state: "error"; error: string }
  | { state: "ready"; route: NodeRoute };

export interface AccountPoolApi {
  pool: Pool;
  // Applies change to the latest pool and saves the result for the profile.
  update(change: (p: Pool) => Pool): void;
  // The node's slots: null while the node is not reachable.
  nodeSlots: Slot[] | null;
  reloadNode(): Promise<void>;
  nodeRoute: NodeRouteState;
  // A view of the pool calls this while it is shown and the returned
  // function when it goes: the node is asked only while someone looks.
  watch(): () => void;
}

// The pool's slots on other machines, sent as the peers' telemetry: the
// node scores them beside its own slots.
export function peerTelemetry(slots: Slot[], localNode = LOCAL_NODE.id): Slot[] {
  return slots.filter((s) => s.scope === "node_local" && s.node_id && s.node_id !== localNode);
}

// The node's answer when it has the shape the page reads, else null.
export function readNodeRoute(v: unknown): NodeRoute | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.action !== "string" || typeof r.reason !== "string") return null;
  const text = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : undefined);
  return {
    action: r.action,
    reason: r.reason,
    recommended_node_id: text("recommended_node_id"),
    recommended_node_label: text("recommended_node_label"),
    remaining_pct: typeof r.remaining_pct === "number" ? r.remaining_pct : undefined,
    earliest_retry_at: text("earliest_retry_at"),
  };
}

// connected changes when the node comes or goes; the node's slots and
// recommendation are asked for again then.
export function useAccountPool(
  client: DesktopClient, profileId: string, toast: (kind: ToastKind, text: string, id?: string) => void, connected: boolean,
): AccountPoolApi {
  const [pool, setPool] = useState<Pool>(() => loadPool(profileId, builtInPool, Date.now()));
  const [nodeSlots, setNodeSlots] = useState<Slot[] | null>(null);
  const [nodeRoute, setNodeRoute] = useState<NodeRouteState>({ state: "waiting" });
  const profile = useRef(profileId);
  const [viewers, setViewers] = useState(0);
  const watched = viewers > 0;
  const watch = useCallback(() => {
    setViewers((n) => n + 1);
    return () => setViewers((n) => n - 1);
  }, []);

  // Each server profile keeps its own pool.
  useEffect(() => {
    profile.current = profileId;
    setPool(loadPool(profileId, builtInPool, Date.now()));
  }, [profileId]);

  const update = useCallback((change: (p: Pool) => Pool) => {
    setPool((p) => {
      const next = change(p);
      savePool(profile.current, next);
      return next;
    });
  }, []);

  const reloadNode = useCallback(async () => {
    const o = await client.callRpc<{ slots?: Slot[] }>("account.telemetry.list");
    if (!o.live) return setNodeSlots(null);
    if (o.error) {
      toast("error", `account.telemetry.list: ${o.error}`, "account-telemetry");
      return setNodeSlots(null);
    }
    setNodeSlots(Array.isArray(o.result?.slots) ? o.result.slots : []);
  }, [client, toast]);
  useEffect(() => {
    if (watched) void reloadNode();
  }, [reloadNode, connected, watched]);

  // The node's recommendation follows the pool's peer slots and the node's
  // own slots; only the latest request's answer is shown.
  const sequence = useRef(0);
  const peers = JSON.stringify(peerTelemetry(pool.slots));
  useEffect(() => {
    const seq = ++sequence.current;
    if (!watched) return;
    const timer = setTimeout(() => {
      void client
        .callRpc("task.route.recommend", {
          provider: ROUTE_PROVIDER, min_remaining_pct: ROUTE_MIN_REMAINING_PCT, peer_telemetry: JSON.parse(peers) as unknown,
        })
        .then((o) => {
          if (seq !== sequence.current) return;
          if (!o.live) return setNodeRoute({ state: "unavailable" });
          if (o.error) return setNodeRoute({ state: "error", error: o.error });
          const route = readNodeRoute(o.result);
          setNodeRoute(route ? { state: "ready", route } : { state: "error", error: "task.route.recommend: unreadable answer" });
        });
    }, ROUTE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [client, peers, nodeSlots, connected, watched]);

  return { pool, update, nodeSlots, reloadNode, nodeRoute, watch };
}
