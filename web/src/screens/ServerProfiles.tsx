// The control-plane server switcher: the three kinds of server as a radio
// group, the saved private servers, and the form that tests and saves a new
// one. The full form sits in the settings; the compact one heads the app
// server tab with its form closed until asked for.

import { useState } from "react";
import { Trash2 } from "lucide-react";
import { t } from "../i18n";
import { StatusBadge } from "../kit/StatusBadge";
import type { ProbeResult } from "../servers/probe";
import { CLOUD_HUB_URL, CLOUD_ID, LOCAL_DIRECT_ID } from "../servers/profiles";
import { validateServerUrl } from "../servers/serverUrl";
import { type ServerProfilesApi, serverUrlMessageKey } from "../servers/useServerProfiles";

function ProbeLine({ r }: { r: ProbeResult }) {
  if (r.ok) {
    return (
      <p role="status" className="text-emerald-800">
        {`${t("v23.server.testOkLabel")}: ${r.deploymentMode ?? "selfhost"} · ${r.version ?? ""} · ${r.latencyMs ?? 0}ms`}
      </p>
    );
  }
  return <p role="status" className="text-red-800">{`${t("v23.server.testFailedLabel")}: ${r.error ?? r.errorCode ?? ""}`}</p>;
}

export function ServerProfiles({ api, compact = false }: { api: ServerProfilesApi; compact?: boolean }) {
  const { store, active } = api;
  const [formOpen, setFormOpen] = useState(!compact);
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [directOnly, setDirectOnly] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [result, setResult] = useState<ProbeResult | null>(null);
  const customs = store.profiles.filter((p) => !p.isBuiltIn);
  const kind = active.id === LOCAL_DIRECT_ID ? "local" : active.mode === "self_hosted" ? "self" : "cloud";

  const test = async (target: string) => {
    setAlert(null);
    setResult(null);
    const rule = validateServerUrl(target);
    if (!rule.ok) {
      setAlert(t(serverUrlMessageKey(rule.code)));
      return;
    }
    setTesting(target);
    try {
      setResult(await api.probe(target));
    } finally {
      setTesting(null);
    }
  };
  const save = () => {
    setResult(null);
    const code = api.add({ name, url, directOnly });
    if (code) {
      setAlert(t(serverUrlMessageKey(code)));
      return;
    }
    setAlert(null);
    setName("");
    setUrl("");
    setDirectOnly(false);
  };
  const card = (id: "cloud" | "self" | "local", title: string, detail: string, desc: string, onPick: () => void) => (
    <button
      key={id}
      role="radio"
      aria-checked={kind === id}
      onClick={onPick}
      className={`flex flex-col items-start rounded-md border p-2 text-left ${kind === id ? "border-indigo-600 bg-indigo-50" : "border-slate-300"}`}
    >
      <span className="font-medium">{title}</span>
      <span className="break-all text-xs text-slate-600">{detail}</span>
      {!compact && <span className="mt-1 text-xs text-slate-700">{desc}</span>}
    </button>
  );

  return (
    <section className="flex flex-col gap-3" aria-labelledby={compact ? "servers-heading-compact" : "servers-heading"}>
      <div className="flex flex-wrap items-center gap-2">
        <h3 id={compact ? "servers-heading-compact" : "servers-heading"} className="flex-1 font-medium">{t("v23.server.heading")}</h3>
        <StatusBadge status={active.id === LOCAL_DIRECT_ID ? "online" : "running"} label={`${t("v23.server.activeProfileBadge")}: ${active.name}`} />
      </div>
      {!compact && <p className="text-slate-600">{t("v23.server.subtitle")}</p>}
      <div role="radiogroup" aria-label={t("v23.server.heading")} className="grid grid-cols-1 gap-2 sm:grid-cols-3">
        {card("cloud", t("v23.server.modeCloud"), store.profiles.find((p) => p.id === CLOUD_ID)?.hubUrl ?? CLOUD_HUB_URL, t("v23.server.modeCloudDesc"), () => api.select(CLOUD_ID))}
        {card("self", t("v23.server.modeSelfHosted"), kind === "self" ? active.hubUrl : "HTTPS / NAS / VPS", t("v23.server.modeSelfHostedDesc"), () => {
          setFormOpen(true);
          if (customs.length > 0 && kind !== "self") api.select(customs[0].id);
        })}
        {card("local", t("v23.server.modeLocalDirect"), "127.0.0.1 / LAN / Tailscale", t("v23.server.modeLocalDirectDesc"), () => api.select(LOCAL_DIRECT_ID))}
      </div>
      {customs.length > 0 && (
        <div>
          <h4 className="mb-1 text-xs font-medium text-slate-700">{t("servers.savedHeading")}</h4>
          <ul className="flex flex-col gap-1">
            {customs.map((p) => (
              <li key={p.id} className={`flex items-center gap-2 rounded-md border px-2 py-1 ${p.id === active.id ? "border-indigo-600" : "border-slate-300"}`}>
                <button className="flex min-w-0 flex-1 flex-col items-start text-left" aria-pressed={p.id === active.id} onClick={() => api.select(p.id)}>
                  <span className="font-medium">{p.name}</span>
                  <span className="break-all text-xs text-slate-600">
                    {`${t(p.mode === "orv_cloud" ? "servers.modeCloud" : "servers.modeSelfHosted")} · ${p.hubUrl}`}
                  </span>
                </button>
                <button className="rounded-md border border-slate-400 px-2 py-0.5 text-xs" disabled={testing !== null} onClick={() => void test(p.hubUrl)}>
                  {testing === p.hubUrl ? t("v23.server.testingBtn") : t("v23.server.testConnectionBtn")}
                </button>
                <button aria-label={`${t("v23.server.removeProfileBtn")} ${p.name}`} onClick={() => api.remove(p.id)}>
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {compact && !formOpen && (
        <button className="self-start rounded-md border border-slate-400 px-2 py-1" onClick={() => setFormOpen(true)}>
          {t("v23.server.addProfileBtn")}
        </button>
      )}
      {formOpen && (
        <form
          className="flex flex-col gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <label className="flex flex-col gap-1">
            <span>{t("v23.server.customNameLabel")}</span>
            <input className="rounded-md border border-slate-400 px-2 py-1" value={name} maxLength={256} placeholder={t("v23.server.customNamePlaceholder")} onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="flex flex-col gap-1">
            <span>{t("v23.server.customUrlLabel")}</span>
            <input className="rounded-md border border-slate-400 px-2 py-1" value={url} placeholder={t("v23.server.customUrlPlaceholder")} onChange={(e) => setUrl(e.target.value)} />
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={directOnly} onChange={(e) => setDirectOnly(e.target.checked)} />
            <span>{t("v23.server.directOnlyLabel")}</span>
          </label>
          <div className="flex gap-2">
            <button type="button" className="rounded-md border border-slate-400 px-2 py-1" disabled={testing !== null} onClick={() => void test(url)}>
              {testing === url ? t("v23.server.testingBtn") : t("v23.server.testConnectionBtn")}
            </button>
            <button type="submit" className="rounded-md bg-indigo-700 px-2 py-1 text-white">{t("v23.server.addProfileBtn")}</button>
          </div>
          {alert && <p role="alert" className="text-red-800">{alert}</p>}
        </form>
      )}
      {result && <ProbeLine r={result} />}
      <p className="text-xs text-slate-600">{t("v23.server.isolatedStorageNote")}</p>
    </section>
  );
}
