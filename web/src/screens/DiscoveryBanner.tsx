// The banner of what discovery found on this machine: the installed agent
// tools and the tools' own sessions, each of which can be imported.

import { X } from "lucide-react";
import type { DiscoveredTool, NativeSession } from "../desktop/node";
import { t } from "../i18n";

export function DiscoveryBanner(p: {
  tools: DiscoveredTool[];
  natives: NativeSession[];
  dismiss: () => void;
  importNative: (n: NativeSession) => void;
}) {
  return (
    <div className="mx-4 mt-3 rounded-md border border-sky-200 bg-sky-50 p-3 text-sm" data-testid="discovery">
      <div className="flex items-center">
        <span className="flex-1 font-medium">{t("v2.discovery.bannerTitle")}</span>
        <button aria-label={t("v2.discovery.dismissBtn")} onClick={p.dismiss}>
          <X size={14} />
        </button>
      </div>
      <div className="mt-1 flex flex-wrap gap-2">
        {p.tools
          .filter((x) => x.installed)
          .map((x) => (
            <span key={x.name} className="rounded bg-white px-2 py-0.5">
              {x.name} · {t("v2.discovery.cliReadySuffix")}
            </span>
          ))}
      </div>
      {p.natives.map((n) => (
        <div key={`${n.source}:${n.native_id}`} className="mt-1 flex items-center gap-2">
          <span className="rounded bg-slate-200 px-1 text-xs">{n.source}</span>
          <span className="flex-1 truncate">{n.title}</span>
          <button className="text-indigo-700" onClick={() => p.importNative(n)}>
            {t("v2.discovery.importBtn")}
          </button>
        </div>
      ))}
    </div>
  );
}
