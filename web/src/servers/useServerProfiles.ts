// The page's server profiles as React state: every change is saved to the
// page's storage and mirrored to the node's own profile store. The page's
// store is what the interface uses; a failed save or a refusal by the node
// is shown, not swallowed.

import { useCallback, useMemo, useState } from "react";
import type { DesktopClient, RpcOutcome } from "../desktop/client";
import { t } from "../i18n";
import type { ToastKind } from "../kit/toasts";
import { probeServer, type ProbeResult } from "./probe";
import {
  type ServerProfile, type ServerProfileStore, activeProfile, addProfile, loadStore, nodeProfileParams, removeProfile,
  saveStore, selectProfile,
} from "./profiles";

export interface ServerProfilesApi {
  store: ServerProfileStore;
  active: ServerProfile;
  select(id: string): void;
  // The failure's code, or null once saved.
  add(form: { name: string; url: string; directOnly: boolean }): string | null;
  remove(id: string): void;
  probe(url: string): Promise<ProbeResult>;
}

export function useServerProfiles(client: DesktopClient, toast: (kind: ToastKind, text: string, id?: string) => void): ServerProfilesApi {
  const [store, setStore] = useState<ServerProfileStore>(() => loadStore());

  const commit = useCallback(
    (next: ServerProfileStore, method: string, params: Record<string, unknown>) => {
      setStore(next);
      if (!saveStore(next)) toast("warning", t("servers.storageFailed"), "server-profiles-storage");
      void client.callRpc(method, params).then(
        (o: RpcOutcome) => {
          if (o.error) toast("error", `${t("servers.nodeRefused")}: ${method}: ${o.error}`, `server-profiles-${method}`);
        },
        (e: unknown) => toast("error", `${t("servers.nodeRefused")}: ${method}: ${e instanceof Error ? e.message : String(e)}`),
      );
    },
    [client, toast],
  );

  const select = useCallback(
    (id: string) => {
      if (!store.profiles.some((p) => p.id === id)) return;
      commit(selectProfile(store, id), "server.profile.select", { id });
    },
    [store, commit],
  );

  const add = useCallback(
    (form: { name: string; url: string; directOnly: boolean }) => {
      const r = addProfile(store, form);
      if (!r.ok) return r.code;
      commit(r.store, "server.profile.add", nodeProfileParams(r.profile));
      return null;
    },
    [store, commit],
  );

  const remove = useCallback(
    (id: string) => {
      const p = store.profiles.find((x) => x.id === id);
      if (!p || p.isBuiltIn) return;
      commit(removeProfile(store, id), "server.profile.remove", { id });
    },
    [store, commit],
  );

  const probe = useCallback(
    (url: string) => probeServer(url, { shellProbe: client.hasShell ? (u) => client.probeServerInfo(u).then((r) => r!) : null }),
    [client],
  );

  return useMemo(() => ({ store, active: activeProfile(store), select, add, remove, probe }), [store, select, add, remove, probe]);
}

// The form's text for a refusal code.
export function serverUrlMessageKey(code: string) {
  if (code === "empty") return "v23.server.urlErrorEmpty" as const;
  if (code === "http_not_allowed") return "v23.server.urlErrorHttpsRequired" as const;
  if (code === "metadata_host_denied" || code === "imds_ip_denied" || code === "ambiguous_ip_denied") return "v23.server.urlErrorBlockedHost" as const;
  if (code === "too_many") return "servers.errTooMany" as const;
  return "v23.server.urlErrorInvalid" as const;
}
