// The app server tab: how remote devices reach the node (transport mode),
// which server they meet it through (the compact server switcher), a
// pairing code for a new device with the permissions chosen for it, and the
// devices already paired. Pairing codes come only from the node, signed;
// without a node the tab says so instead of drawing a code no node would
// accept.

import { useCallback, useEffect, useRef, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import { t } from "../i18n";
import { StatusBadge } from "../kit/StatusBadge";
import type { ToastKind } from "../kit/toasts";
import {
  INITIAL_PERMISSIONS, PERMISSIONS, type PairedDevice, checkPairUri, localPairingNonce, pairCreateParams, pairUriFields,
  pairedDevices, qrSquares,
} from "../pairing/pairing";
import type { ServerProfilesApi } from "../servers/useServerProfiles";
import { TRANSPORT_MODES } from "./Settings";
import type { AccountPoolApi } from "../accounts/useAccountPool";
import { AccountPool } from "./AccountPool";
import { CloudHandoff } from "./CloudHandoff";
import { ServerProfiles } from "./ServerProfiles";

// Changes of selection within this time make one request.
const OFFER_DEBOUNCE_MS = 250;
const DEVICE_POLL_MS = 4000;

type Offer =
  | { state: "waiting" }
  | { state: "no_perms" }
  | { state: "offline" }
  | { state: "refused"; reason: string }
  | { state: "ready"; uri: string };

export function PairingQr({ uri }: { uri: string }) {
  const { size, squares } = qrSquares(uri);
  const side = size + 4;
  return (
    <svg role="img" aria-label={t("extra.aria.pairingQrCode")} viewBox={`0 0 ${side} ${side}`} className="h-56 w-56" shapeRendering="crispEdges" data-qr-size={size}>
      <rect x={0} y={0} width={side} height={side} fill="#FFFFFF" />
      {squares.map(([x, y]) => (
        <rect key={`${x},${y}`} x={x} y={y} width={1} height={1} fill="#0F172A" />
      ))}
    </svg>
  );
}

export interface AppServerTabProps {
  client: DesktopClient;
  servers: ServerProfilesApi;
  accountPool: AccountPoolApi;
  mode: string;
  setMode: (mode: string) => void;
  toast: (kind: ToastKind, text: string, id?: string) => void;
}

export function AppServerTab({ client, servers, accountPool, mode, setMode, toast }: AppServerTabProps) {
  const [selected, setSelected] = useState<Set<string>>(() => new Set(INITIAL_PERMISSIONS));
  const [nonce, setNonce] = useState<{ value: string } | { error: string }>(() => {
    try {
      return { value: localPairingNonce() };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  });
  const [offer, setOffer] = useState<Offer>({ state: "waiting" });
  const [devices, setDevices] = useState<PairedDevice[] | null>(null);
  const sequence = useRef(0);
  const active = servers.active;
  const modeLabel = TRANSPORT_MODES.find(([m]) => m === mode)?.[1] ?? "appServer.modeLocalOnly";

  // A new offer after every change of selection, mode, server or nonce;
  // only the latest request's answer is shown.
  useEffect(() => {
    const seq = ++sequence.current;
    const params = pairCreateParams(selected, active);
    if (params === null) {
      setOffer({ state: "no_perms" });
      return;
    }
    if (!("value" in nonce)) return;
    setOffer({ state: "waiting" });
    const timer = setTimeout(() => {
      void client.callRpc<{ url?: string }>("pair.create", params).then((o) => {
        if (seq !== sequence.current) return;
        if (!o.live) return setOffer({ state: "offline" });
        if (o.error) return setOffer({ state: "refused", reason: o.error });
        const uri = typeof o.result?.url === "string" ? o.result.url : "";
        const bad = checkPairUri(uri);
        setOffer(bad === null ? { state: "ready", uri } : { state: "refused", reason: bad });
      });
    }, OFFER_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [client, selected, active, mode, nonce]);

  // A list asked for before a revoke finished would bring the device back.
  const listGeneration = useRef(0);
  const loadDevices = useCallback(async () => {
    const generation = listGeneration.current;
    const o = await client.callRpc("pair.list");
    if (generation !== listGeneration.current) return;
    if (!o.live) return setDevices(null);
    if (o.error) {
      toast("error", `pair.list: ${o.error}`, "pair-list");
      return;
    }
    setDevices(pairedDevices(o.result));
  }, [client, toast]);

  useEffect(() => {
    void loadDevices();
    const timer = setInterval(() => void loadDevices(), DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [loadDevices]);

  const revoke = async (d: PairedDevice) => {
    listGeneration.current++;
    const o = await client.callRpc("pair.revoke", { id: d.id });
    if (o.error || !o.live) {
      toast("error", `pair.revoke: ${o.error ?? t("app.offlineHint")}`);
      return;
    }
    listGeneration.current++;
    setDevices((list) => list?.filter((x) => x.id !== d.id) ?? null);
    toast("success", `${t("pairing.revoked")}: ${d.fingerprint}`);
  };
  const toggle = (p: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(p)) next.delete(p);
      else next.add(p);
      return next;
    });

  const fields = offer.state === "ready" ? pairUriFields(offer.uri) : null;
  return (
    <div className="flex max-w-3xl flex-col gap-5 text-sm">
      <header>
        <h2 className="text-base font-semibold">{t("appServer.heading")}</h2>
        <p className="text-slate-600">{t("appServer.subtitle")}</p>
      </header>
      <section className="flex flex-col gap-2" aria-labelledby="transport-heading">
        <div className="flex items-center gap-2">
          <h3 id="transport-heading" className="flex-1 font-medium">{t("pairing.transportHeading")}</h3>
          <StatusBadge status="running" label={`${t("pairing.modeBadge")}: ${t(modeLabel)}`} />
        </div>
        <div role="radiogroup" aria-labelledby="transport-heading" className="grid grid-cols-2 gap-1 sm:grid-cols-4">
          {TRANSPORT_MODES.map(([m, label]) => (
            <button
              key={m}
              role="radio"
              aria-checked={mode === m}
              onClick={() => setMode(m)}
              className={`rounded-md border px-2 py-1 ${mode === m ? "border-indigo-600 bg-indigo-50 text-indigo-900" : "border-slate-400"}`}
            >
              {t(label)}
            </button>
          ))}
        </div>
        <p className="text-xs text-slate-600">{t("appServer.ipcIntactNote")}</p>
      </section>

      <ServerProfiles api={servers} compact />

      <section className="flex flex-col gap-2" aria-labelledby="pairing-heading">
        <div className="flex items-center gap-2">
          <h3 id="pairing-heading" className="flex-1 font-medium">{t("appServer.qrHeading")}</h3>
          <button className="rounded-md border border-slate-400 px-2 py-1" onClick={() => {
            try {
              setNonce({ value: localPairingNonce() });
            } catch (e) {
              setNonce({ error: e instanceof Error ? e.message : String(e) });
            }
          }}>
            {t("appServer.regenerateNonceBtn")}
          </button>
        </div>
        <p className="text-xs text-slate-600">{t("appServer.qrSubtitle")}</p>
        <fieldset className="flex flex-wrap gap-x-4 gap-y-1">
          <legend className="mb-1 text-xs font-medium text-slate-700">{t("appServer.permissionsHeading")}</legend>
          {PERMISSIONS.map((p) => (
            <label key={p} className="flex items-center gap-1 font-mono text-xs">
              <input type="checkbox" checked={selected.has(p)} onChange={() => toggle(p)} />
              {p}
            </label>
          ))}
        </fieldset>
        {"error" in nonce ? (
          <p role="alert" className="text-red-800">{nonce.error}</p>
        ) : offer.state === "ready" ? (
          <div className="flex flex-col items-start gap-1" data-testid="pairing-offer">
            <PairingQr uri={offer.uri} />
            <p className="text-xs text-slate-700">
              {`${t("v23.server.qrEndpointBadge")}: ${active.mode}${active.mode !== "local_direct" && active.hubUrl ? " · " + active.hubUrl : ""}`}
            </p>
            {fields?.get("exp") && (
              <p className="text-xs text-slate-600">{`${t("pairing.expires")}: ${new Date(Number(fields.get("exp")) * 1000).toLocaleTimeString()}`}</p>
            )}
            <code className="max-w-full break-all rounded bg-slate-100 p-1 text-xs" data-testid="pairing-uri">{offer.uri}</code>
          </div>
        ) : (
          <p role="status" className={offer.state === "refused" ? "text-red-800" : "text-slate-600"}>
            {offer.state === "no_perms" ? t("pairing.noPerms")
              : offer.state === "offline" ? t("pairing.nodeOffline")
              : offer.state === "refused" ? `${t("pairing.badOffer")}: ${offer.reason}`
              : t("pairing.requesting")}
          </p>
        )}
      </section>

      <CloudHandoff client={client} toast={toast} />

      <AccountPool api={accountPool} client={client} toast={toast} compact />

      <section className="flex flex-col gap-2" aria-labelledby="devices-heading">
        <h3 id="devices-heading" className="font-medium">{t("appServer.devicesHeading")}</h3>
        {devices === null ? (
          <p className="text-slate-600">{t("pairing.nodeOffline")}</p>
        ) : devices.length === 0 ? (
          <p className="text-slate-600">{t("appServer.revokedEmpty")}</p>
        ) : (
          <ul className="flex flex-col gap-1" aria-labelledby="devices-heading">
            {devices.map((d) => (
              <li key={d.id} className="flex items-center gap-2 rounded-md border border-slate-300 px-2 py-1" data-device={d.id}>
                <span className="flex min-w-0 flex-1 flex-col">
                  <span className="font-mono text-xs">{d.fingerprint}</span>
                  <span className="break-all text-xs text-slate-600">{d.permissions.join(", ")}</span>
                </span>
                <button className="rounded-md border border-red-700 px-2 py-0.5 text-xs text-red-800" aria-label={`${t("appServer.revokeBtn")} ${d.fingerprint}`} onClick={() => void revoke(d)}>
                  {t("appServer.revokeBtn")}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
