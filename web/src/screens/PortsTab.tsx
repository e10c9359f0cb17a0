// The ports tab: the TCP ports listening on this machine (ports.discover),
// a tunnel per port through the node (tunnel.open and tunnel.close, with the
// node's tunnel id kept), and opening a port's page in the preview.

import { ExternalLink, Lock, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import { NodeClient } from "../desktop/node";
import { t, useLanguage } from "../i18n";
import { type TunnelState, afterClose, afterOpen, portEntries, previewUrl, readPorts } from "../state/ports";

export interface PortsTabProps {
  client: DesktopClient;
  live: boolean;
  // Shows a local address in the preview (the browser tab).
  openInBrowser: (url: string) => void;
  visible?: boolean;
}

export function PortsTab({ client, live, openInBrowser, visible = true }: PortsTabProps) {
  useLanguage();
  const node = useMemo(() => new NodeClient(client), [client]);
  // null: not asked yet or no node; "none": the node has no tool to ask.
  const [ports, setPorts] = useState<number[] | "none" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [tunnels, setTunnels] = useState<ReadonlyMap<number, TunnelState>>(new Map());
  const asked = useRef(0);

  const setTunnel = (port: number, s: TunnelState | null) =>
    setTunnels((m) => {
      const next = new Map(m);
      if (s) next.set(port, s);
      else next.delete(port);
      return next;
    });

  const load = useCallback(async () => {
    if (!live) return;
    const n = ++asked.current;
    setLoading(true);
    const o = await node.discoverPorts();
    if (n !== asked.current) return;
    setLoading(false);
    if (o.error) {
      setError(`ports.discover: ${o.error}`);
      return;
    }
    setError(null);
    setPorts(readPorts(o.result) ?? "none");
  }, [live, node]);

  useEffect(() => {
    if (visible) void load();
  }, [visible, load]);
  useEffect(() => () => void (asked.current += 1), []);

  const open = async (port: number) => {
    setTunnel(port, { state: "opening" });
    setTunnel(port, afterOpen(await node.openTunnel(port)));
  };
  const close = async (port: number, id: string) => {
    setTunnel(port, { state: "closing", id });
    setTunnel(port, afterClose(id, await node.closeTunnel(id)));
  };

  const rows = portEntries(Array.isArray(ports) ? ports : [], tunnels);

  return (
    <div className="flex flex-col gap-2 text-sm" data-testid="ports-tab">
      <div className="flex items-center gap-2">
        <h3 className="flex-1 font-semibold">{t("context.terminal.portsHeading")}</h3>
        <button
          className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1 text-xs"
          onClick={() => void load()}
          disabled={!live || loading}
        >
          <RefreshCw size={12} /> {t("context.terminal.portsRefresh")}
        </button>
      </div>
      <p className="text-xs text-slate-600">{t("context.terminal.portsNote")}</p>
      {!live && <p className="text-slate-600">{t("v2.git.unreachable")}</p>}
      {error && (
        <p role="alert" className="text-xs text-red-700">
          {error}
        </p>
      )}
      {ports === "none" && <p className="text-slate-600">{t("context.terminal.portsNoTool")}</p>}
      {Array.isArray(ports) && rows.length === 0 && <p className="text-slate-600">{t("context.terminal.portsNone")}</p>}
      <ul className="flex flex-col gap-1" data-testid="port-list">
        {rows.map((p) => {
          const tun = p.tunnel;
          // A tunnel whose close failed is still open on the node.
          const openId = tun?.state === "open" ? tun.id : tun?.state === "failed" ? (tun.id ?? null) : null;
          return (
            <li key={p.port} className="flex flex-wrap items-center gap-2 rounded-md border border-slate-200 px-2 py-1" data-port={p.port}>
              <span className="w-16 font-mono font-semibold">{p.port}</span>
              <span className="flex-1 text-xs text-slate-600">
                {p.service ? `${p.service} · ${p.protocol}` : p.protocol}
              </span>
              {p.locked ? (
                <span className="flex items-center gap-1 text-xs text-red-700">
                  <Lock size={12} /> {t("context.terminal.portsLocked")}
                </span>
              ) : (
                <>
                  {openId !== null ? (
                    <>
                      <span className="text-xs text-emerald-800" title={`/v1/tunnel/${openId}`} data-tunnel-id={openId}>
                        {t("context.terminal.portsTunnelActive")}
                      </span>
                      <button className="rounded-md border border-slate-400 px-2 py-0.5 text-xs" onClick={() => void close(p.port, openId)}>
                        {t("context.terminal.portsCloseTunnel")}
                      </button>
                    </>
                  ) : (
                    <button
                      className="rounded-md border border-slate-400 px-2 py-0.5 text-xs disabled:opacity-50"
                      onClick={() => void open(p.port)}
                      disabled={!live || tun?.state === "opening" || tun?.state === "closing"}
                    >
                      {t("context.terminal.portsOpenTunnel")}
                    </button>
                  )}
                  <button
                    className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-0.5 text-xs"
                    onClick={() => openInBrowser(previewUrl(p.port))}
                  >
                    <ExternalLink size={12} /> {t("context.terminal.portsOpenInBrowser")}
                  </button>
                </>
              )}
              {tun?.state === "failed" && (
                <span role="alert" className="w-full text-xs text-red-700">
                  {tun.error}
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
