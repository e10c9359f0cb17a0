// The tunnels tab: the ports something listens on (as the node finds them),
// a tunnel to each through the node, kept by its node id so it can be
// closed there, and the tunnel's address shown in the browser tab. SSH and
// database ports are locked.

import { type Dispatch, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Globe, Lock, RefreshCw } from "lucide-react";
import type { PanelAction } from "../context/panel";
import { DEMO_PORTS, type OpenTunnel, openedTunnel, portRows, readPorts, tunnelGone, tunnelUrl } from "../context/ports";
import { NodeClient } from "../desktop/node";
import { t } from "../i18n";
import { useContextPanelEnv } from "./contextPanelEnv";

export function TunnelsTab({ tunnels, dispatch }: { tunnels: Record<number, OpenTunnel>; dispatch: Dispatch<PanelAction> }) {
  const env = useContextPanelEnv();
  const node = useMemo(() => new NodeClient(env.client), [env.client]);
  const [listed, setListed] = useState<number[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Set<number | "list">>(new Set());
  const alive = useRef(true);
  // Only the latest listing may set the list.
  const asked = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const mark = (k: number | "list", on: boolean) =>
    setBusy((b) => {
      const n = new Set(b);
      if (on) n.add(k);
      else n.delete(k);
      return n;
    });

  const discover = useCallback(async () => {
    setError(null);
    setNote(null);
    if (env.source === "demo") {
      setListed([...DEMO_PORTS]);
      return;
    }
    if (env.source !== "live") {
      setListed([]);
      setError(t("app.offlineHint"));
      return;
    }
    const n = ++asked.current;
    mark("list", true);
    try {
      const o = await node.discoverPorts();
      if (!alive.current || n !== asked.current) return;
      const ports = readPorts(o.result);
      if (o.error) setError(`ports.discover: ${o.error}`);
      else if (!o.live) setError(t("app.offlineHint"));
      else if (ports === null) {
        setListed([]);
        setNote(t("context.tunnels.discoveryUnavailable"));
      } else {
        setListed(ports);
        if (ports.length === 0) setNote(t("context.tunnels.noPorts"));
      }
    } finally {
      if (alive.current && n === asked.current) mark("list", false);
    }
  }, [env.source, node]);

  useEffect(() => {
    void discover();
  }, [discover]);

  const open = async (port: number) => {
    setError(null);
    if (env.source === "demo") {
      dispatch({ type: "tunnelOpened", port, tunnel: { id: "", url: tunnelUrl(port) } });
      return;
    }
    mark(port, true);
    try {
      const o = await node.openTunnel(port);
      const tunnel = openedTunnel(port, o.result);
      if (o.error) setError(`tunnel.open: ${o.error}`);
      else if (!o.live) setError(t("app.offlineHint"));
      else if (!tunnel) setError("tunnel.open: no tunnel id");
      else dispatch({ type: "tunnelOpened", port, tunnel });
    } finally {
      if (alive.current) mark(port, false);
    }
  };

  const close = async (port: number) => {
    const tun = tunnels[port];
    if (!tun) return;
    setError(null);
    setNote(null);
    if (tun.id === "") {
      dispatch({ type: "tunnelClosed", port });
      return;
    }
    mark(port, true);
    try {
      const o = await node.closeTunnel(tun.id);
      if (o.error && tunnelGone(o.error)) {
        dispatch({ type: "tunnelClosed", port });
        if (alive.current) setNote(t("context.tunnels.ended"));
      } else if (o.error) setError(`tunnel.close: ${o.error}`);
      else if (!o.live) setError(t("app.offlineHint"));
      else dispatch({ type: "tunnelClosed", port });
    } finally {
      if (alive.current) mark(port, false);
    }
  };

  // Ports with a tunnel stay listed even when nothing was found there now.
  const rows = portRows([...listed, ...Object.keys(tunnels).map(Number)]);
  return (
    <div className="flex flex-col gap-3 text-sm" data-testid="tunnels-tab">
      <p className="flex items-center gap-2 rounded-md bg-amber-50 px-2 py-1 text-xs text-amber-900">
        <Lock size={12} aria-hidden="true" /> {t("context.tunnels.portSecurityNote")}
      </p>
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{t("context.tunnels.heading")}</h3>
        <button
          className="ml-auto flex items-center gap-1 rounded-md border border-slate-400 px-2 py-0.5 text-xs"
          disabled={busy.has("list")}
          onClick={() => void discover()}
        >
          <RefreshCw size={12} /> {t("context.tunnels.refreshBtn")}
        </button>
      </div>
      <p className="text-xs text-slate-600">{t("context.tunnels.attachHint")}</p>
      {error && (
        <p role="alert" className="rounded-md bg-red-50 px-2 py-1 text-red-900" data-testid="tunnels-error">
          {error}
        </p>
      )}
      {note && <p className="text-xs text-slate-700" role="status">{note}</p>}
      <ul className="divide-y divide-slate-200 rounded-md border border-slate-200">
        {rows.map((r) => {
          const tun = tunnels[r.port];
          return (
            <li key={r.port} className="flex flex-wrap items-center gap-2 px-2 py-1.5" data-port={r.port} data-tunnel-id={tun?.id || undefined}>
              <span className="w-14 font-mono font-semibold">{r.port}</span>
              <span className="min-w-0 flex-1 truncate text-slate-700">
                {r.service}
                {r.service && " · "}
                {r.protocol}
              </span>
              {r.locked ? (
                <span className="flex items-center gap-1 rounded-full bg-red-50 px-2 py-0.5 text-xs font-medium text-red-900">
                  <Lock size={10} aria-hidden="true" /> {t("context.tunnels.blockedBadge")}
                </span>
              ) : tun ? (
                <>
                  <span className="rounded-full bg-emerald-100 px-2 py-0.5 text-xs font-medium text-emerald-800" title={tun.id || undefined}>
                    {t("context.tunnels.activeTunnelBadge")}
                  </span>
                  <button
                    className="flex items-center gap-1 rounded-md border border-slate-400 px-2 py-0.5 text-xs"
                    onClick={() => env.openInBrowser(tun.url)}
                  >
                    <Globe size={12} /> {t("context.tunnels.openInBrowserBtn")}
                  </button>
                  <button
                    className="rounded-md border border-slate-400 px-2 py-0.5 text-xs"
                    disabled={busy.has(r.port)}
                    onClick={() => void close(r.port)}
                  >
                    {t("context.tunnels.closeTunnelBtn")}
                  </button>
                </>
              ) : (
                <button
                  className="rounded-md bg-indigo-600 px-2 py-0.5 text-xs font-medium text-white disabled:opacity-50"
                  disabled={busy.has(r.port)}
                  onClick={() => void open(r.port)}
                >
                  {t("context.tunnels.openTunnelBtn")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
