// Tests a control-plane server before the operator saves it: through the
// shell's probe where the page runs in the shell (the window's policy lets
// the page itself reach only loopback), by its own request elsewhere.

import type { ServerInfoProbeResult } from "../desktop/client";
import { validateServerUrl } from "./serverUrl";

export interface ProbeResult {
  ok: boolean;
  url: string;
  status?: number;
  deploymentMode?: string;
  version?: string;
  directOnly?: boolean;
  selfhostTier?: string;
  gatewayPoolEnabled?: boolean;
  latencyMs?: number;
  errorCode?: string;
  error?: string;
}

// What the probe needs of the page: the shell's command when there is a
// shell, and a fetch function.
export interface ProbeDeps {
  shellProbe?: ((url: string) => Promise<ServerInfoProbeResult>) | null;
  fetchFn?: typeof fetch | null;
  now?: () => number;
  timeoutMs?: number;
}

// Defaults the shell's probe uses too, when a server leaves them out.
const DEFAULT_MODE = "selfhost";
const DEFAULT_VERSION = "v2.3.1";

export async function probeServer(url: string, deps: ProbeDeps): Promise<ProbeResult> {
  const rule = validateServerUrl(url);
  if (!rule.ok) return { ok: false, url, errorCode: rule.code, error: rule.message };
  const target = rule.normalized;
  if (deps.shellProbe) {
    try {
      const r = await deps.shellProbe(target);
      return {
        ok: r.ok === true, url: r.url || target, status: r.status, deploymentMode: r.mode, version: r.version,
        directOnly: r.direct_only, selfhostTier: r.selfhost_tier, gatewayPoolEnabled: r.gateway_pool_enabled,
        latencyMs: r.latency_ms, errorCode: r.error_code, error: r.error,
      };
    } catch (e) {
      return { ok: false, url: target, errorCode: "network_error", error: e instanceof Error ? e.message : String(e) };
    }
  }
  const fetchFn = deps.fetchFn ?? (typeof fetch === "function" ? fetch : null);
  if (!fetchFn) return { ok: false, url: target, errorCode: "network_error", error: "Fetch API unavailable" };
  const now = deps.now ?? (() => performance.now());
  const started = now();
  const elapsed = () => Math.max(1, Math.round(now() - started));
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error("Server probe timed out")), deps.timeoutMs ?? 5000);
  try {
    const res = await fetchFn(target + "/api/v1/server/info", {
      method: "GET", headers: { Accept: "application/json" }, redirect: "error", signal: abort.signal,
    });
    if (res.status < 200 || res.status > 299) {
      return { ok: false, url: target, status: res.status, latencyMs: elapsed(), errorCode: "http_error", error: "HTTP " + res.status };
    }
    const body = (await res.json()) as Record<string, unknown>;
    const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
    return {
      ok: true, url: target, status: res.status,
      deploymentMode: text(body?.deployment_mode) ?? text(body?.mode) ?? DEFAULT_MODE,
      version: text(body?.version) ?? DEFAULT_VERSION,
      directOnly: body?.direct_only === true,
      selfhostTier: text(body?.selfhost_tier),
      gatewayPoolEnabled: typeof body?.gateway_pool_enabled === "boolean" ? body.gateway_pool_enabled : undefined,
      latencyMs: elapsed(),
    };
  } catch (e) {
    const reason = abort.signal.aborted ? "Server probe timed out" : e instanceof Error ? e.message : String(e);
    return { ok: false, url: target, latencyMs: elapsed(), errorCode: "network_error", error: reason };
  } finally {
    clearTimeout(timer);
  }
}
