// DesktopClient: the page's one way out. It calls the desktop shell's
// commands through the bridge the shell injects, listens to the shell's
// events, and sends JSON-RPC requests straight to the local node over
// /v1/ndjson and /v1/ws with the address and token the shell hands over.
// Without a shell every wrapper falls back to local values and nothing is
// sent anywhere; the screens then show built-in demo data.

import { checkPRBody, checkPath, checkRef, checkText } from "./guards";

export type AppServerMode = "local_only" | "direct" | "relay" | "auto";

export interface SidecarConnectionInfo {
  running: boolean;
  addr: string | null;
  port: number | null;
  ws_url: string | null;
  ndjson_url: string | null;
  token: string | null;
  pid: number | null;
  binary_path: string | null;
  last_error: string | null;
  protocols: string[];
  mode: string;
}

export interface EmergencyStopSnapshot {
  active: boolean;
  hotkey: string;
  trigger_count: number;
  last_reason: string | null;
  last_triggered_unix_ms: number | null;
}

export interface EmergencyStopRpcFailure {
  method: string;
  error: string;
}

export interface PreventSleepStatus {
  active: boolean;
  backend: string;
  pid: number | null;
}

export interface OsPermissionReport {
  platform: string;
  accessibility: string;
  screen_recording: string;
  guidance_url: string | null;
  guidance_hint: string;
}

// The shell's probe of a control-plane server; failures are results with ok
// false and an error_code, and empty fields are left out.
export interface ServerInfoProbeResult {
  ok: boolean;
  url: string;
  status?: number;
  mode?: string;
  version?: string;
  direct_only?: boolean;
  selfhost_tier?: string;
  gateway_pool_enabled?: boolean;
  latency_ms?: number;
  error_code?: string;
  error?: string;
}

// ---- computer use: the records the shell's computer-use commands take and give ----

// One input action; kind first, then the variant's fields.
export type ComputerAction =
  | { kind: "click"; x: number; y: number; button: "left" | "right" | "double" }
  | { kind: "type_text"; text: string }
  | { kind: "key_combo"; key: string; modifiers: string[] }
  | { kind: "scroll"; x: number; y: number; delta_y: number };

export type TakeoverCategory = "captcha" | "payment" | "two_factor" | "login" | "keychain" | "unidentified_window";

// Why a human must take over: always hitl_kind "hitl.KindTakeover".
export interface TakeoverTrigger {
  hitl_kind: string;
  category: TakeoverCategory;
  matched_signal: string;
  reason: string;
}

export interface AccessibilityNode {
  id: string;
  source: string;
  role: string;
  name: string;
  bounds: string;
  interactive: boolean;
}

// The frontmost window as the shell's accessibility probe saw it;
// takeover_trigger is null when the screen may be automated.
export interface AccessibilitySnapshot {
  platform: string;
  focused_app: string;
  bundle_id: string;
  window_title: string;
  takeover_trigger: TakeoverTrigger | null;
  nodes: AccessibilityNode[];
  captured_at_unix_ms: number;
}

export interface ScreenFrameSnapshot {
  platform: string;
  mime_type: string;
  data_uri: string;
  byte_len: number;
  captured_at_unix_ms: number;
}

export interface RegisterApprovalRequest {
  action: ComputerAction;
  window_title: string;
  bundle_id: string;
  target_summary: string;
}

// A single-use approval: it binds one action to one window for 120 s.
export interface ExecPolicyApproval {
  approval_id: string;
  action_tag: string;
  action_digest: string;
  action: ComputerAction;
  window_title: string;
  bundle_id: string;
  target_summary: string;
  issued_at_unix_ms: number;
  expires_at_unix_ms: number;
}

export interface ExecuteActionRequest {
  approval_id: string;
  window_title: string;
  bundle_id: string;
  url?: string | null;
  action: ComputerAction;
}

// executed is true only when the input was sent; a takeover is a result
// (status "takeover_required" with its trigger), not an error.
export interface ExecuteActionResult {
  executed: boolean;
  approval_id: string;
  status: string;
  takeover_trigger: TakeoverTrigger | null;
  detail: string;
}

// The shell's preview window: whether it is open, the address it shows,
// whether its inspector captures clicks, and the last element captured.
export interface QuibWebviewStatus {
  open: boolean;
  window_label: string;
  current_url: string | null;
  inspecting: boolean;
  last_captured: unknown;
}

export interface DesktopStatus {
  platform: string;
  sidecar_running: boolean;
  sidecar_port: number | null;
  appserver_mode: string;
  prevent_sleep: PreventSleepStatus;
  autostart_enabled: boolean;
  emergency_stop: EmergencyStopSnapshot;
  os_permissions: OsPermissionReport;
  hotkey_label: string;
}

// What a node request came to. live: a node answered at the HTTP level.
// Wrappers never throw for node failures; callers test these fields.
export interface RpcOutcome<T = unknown> {
  live: boolean;
  result?: T;
  error?: string;
}

// The object the shell injects before the page's script runs. invoke
// rejects with the shell's plain error text; listen resolves to an id that
// unlisten takes back.
export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten?(event: string, id: number): Promise<void> | void;
}

// The global the shell's bridge script defines.
export const BRIDGE_GLOBAL = "__ORV_DESKTOP__";

export function findBridge(scope: unknown = globalThis): DesktopBridge | undefined {
  const b = (scope as Record<string, unknown> | undefined)?.[BRIDGE_GLOBAL] as DesktopBridge | undefined;
  return b && typeof b.invoke === "function" ? b : undefined;
}

export const EVENT_EMERGENCY_STOP = "orv://emergency-stop";
export const EVENT_EMERGENCY_STOP_ERROR = "orv://emergency-stop-error";
export const EVENT_QUIB_ELEMENT = "orv://quib-element";

// Time-outs per node method; everything else gets the default. test.run
// may legitimately take five minutes.
const RPC_TIMEOUT_DEFAULT_MS = 15_000;
const RPC_TIMEOUT_MS: Record<string, number> = {
  "test.run": 330_000,
  "git.push": 120_000,
  "git.pr.create": 120_000,
  "git.commit": 60_000,
  "session.import_native": 60_000,
  "session.discover_native": 30_000,
  "cli.discover": 30_000,
  "bot.dispatch": 30_000,
};
// Shell commands: captures, the server probe and hub proxy (name lookup up to
// 4 s, exchange up to 5 or 8 s, possibly queued) and computer-use execution
// may block on workers for a while; the rest answer at once. A capture runs
// one tool of at most 3 s and an execution two (a fresh probe, then the
// input), each possibly queued behind other work on the shell's two
// workers: the page waits well past that, since giving up early on an
// execution would report a failure for input the shell may still send.
const SHELL_TIMEOUT_DEFAULT_MS = 15_000;
const SHELL_TIMEOUT_MS: Record<string, number> = {
  restart_sidecar: 45_000,
  probe_server_info: 30_000,
  proxy_hub_request: 30_000,
  capture_accessibility_tree: 60_000,
  capture_screen_frame: 60_000,
  execute_computer_action: 60_000,
  register_computer_use_approval: 15_000,
};

export function rpcTimeoutMs(method: string): number {
  return RPC_TIMEOUT_MS[method] ?? RPC_TIMEOUT_DEFAULT_MS;
}

export class TimeoutError extends Error {}

function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(`${what} timed out after ${Math.round(ms / 1000)} s`)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// The rejection of a shell command as plain text.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function hotkeyLabelFor(platform: string, userAgent: string): string {
  const s = (platform || userAgent || "").toLowerCase();
  return /mac|iphone|ipad/.test(s) ? "Cmd+Shift+Esc" : "Ctrl+Shift+Esc";
}

// The loopback rule for node URLs: null when url may be used.
export function checkLoopbackURL(url: string, scheme: "http:" | "ws:"): string | null {
  const prefix = scheme === "http:" ? "Refused non-loopback sidecar URL: " : "Refused non-loopback sidecar WS URL: ";
  if (url === "" || /[\u0000-\u001f\u007f]/.test(url)) return prefix + "control characters or empty";
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return prefix + "malformed";
  }
  if (u.protocol !== scheme) return prefix + "disallowed scheme " + u.protocol;
  if (u.hostname !== "127.0.0.1") return prefix + "hostname must be 127.0.0.1, got " + u.hostname;
  if (u.username !== "" || u.password !== "") return prefix + "embedded credentials disallowed";
  const port = Number(u.port);
  if (!/^\d+$/.test(u.port) || port < 1 || port > 65535) return prefix + "invalid loopback port";
  if (!u.pathname.startsWith("/v1/")) return prefix + "path must start with /v1/";
  return null;
}

// The local token is standard Base64; the WebSocket subprotocol carries the
// same bytes in the URL-safe alphabet without padding.
export function tokenSubprotocol(token: string): string {
  return "orv-token." + token.trim().replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export interface SessionEvent {
  seq: number;
  session_id: string;
  kind: string;
  payload: unknown;
  created_at: number; // Unix seconds
}

// Node events carry Unix milliseconds; the page works in seconds.
export function toUnixSeconds(t: number): number {
  return t > 1e11 ? Math.floor(t / 1000) : t;
}

// How long a stream worker may stay silent after it was asked to open:
// the node answers the subscription at once.
const WORKER_SILENCE_MS = 5000;

// A node event as the stream hands it over; text, when present, is what
// the page shows of it (worked out off the main thread).
export type StreamedEvent = SessionEvent & { text?: string | null };

export interface ClientOptions {
  // Makes the worker that reads the event stream off the main thread;
  // without one (or when it cannot start) the page reads the stream itself.
  makeStreamWorker?: () => Worker;
  bridge?: DesktopBridge;
  fetch?: typeof fetch;
  WebSocket?: typeof WebSocket;
  platform?: string;
  userAgent?: string;
  now?: () => number;
  target?: Pick<Window, "addEventListener" | "removeEventListener">;
  rpcTimeoutMs?: (method: string) => number;
  shellTimeoutMs?: (command: string) => number;
}

type Subscription = () => void;

export class DesktopClient {
  connection: SidecarConnectionInfo = {
    running: false,
    addr: null,
    port: null,
    ws_url: null,
    ndjson_url: null,
    token: null,
    pid: null,
    binary_path: null,
    last_error: null,
    protocols: ["websocket", "ndjson"],
    mode: "local_only",
  };
  rpcSequence = 1;
  preventSleep = false;
  autostartEnabled = false;
  readonly hotkeyLabel: string;
  emergency: EmergencyStopSnapshot;

  private readonly bridge?: DesktopBridge;
  private readonly fetchFn?: typeof fetch;
  private readonly WS?: typeof WebSocket;
  private readonly now: () => number;
  private readonly target?: ClientOptions["target"];
  private readonly rpcTimeout: (method: string) => number;
  private readonly shellTimeout: (command: string) => number;
  private readonly makeStreamWorker?: () => Worker;

  constructor(o: ClientOptions = {}) {
    this.makeStreamWorker =
      o.makeStreamWorker ??
      (o.WebSocket === undefined && typeof Worker === "function"
        ? () => new Worker(new URL("./eventstream.worker.ts", import.meta.url), { type: "module" })
        : undefined);
    this.bridge = o.bridge;
    this.fetchFn = o.fetch ?? (typeof fetch === "function" ? fetch.bind(globalThis) : undefined);
    this.WS = o.WebSocket ?? (typeof WebSocket === "function" ? WebSocket : undefined);
    this.now = o.now ?? Date.now;
    this.target = o.target ?? (typeof window !== "undefined" ? window : undefined);
    this.rpcTimeout = o.rpcTimeoutMs ?? rpcTimeoutMs;
    this.shellTimeout = o.shellTimeoutMs ?? ((c) => SHELL_TIMEOUT_MS[c] ?? SHELL_TIMEOUT_DEFAULT_MS);
    const nav = typeof navigator !== "undefined" ? navigator : undefined;
    this.hotkeyLabel = hotkeyLabelFor(o.platform ?? nav?.platform ?? "", o.userAgent ?? nav?.userAgent ?? "");
    this.emergency = {
      active: false,
      hotkey: this.hotkeyLabel,
      trigger_count: 0,
      last_reason: null,
      last_triggered_unix_ms: null,
    };
  }

  get hasShell(): boolean {
    return this.bridge !== undefined;
  }

  private get platformWord(): string {
    return this.hotkeyLabel.startsWith("Cmd") ? "macos" : "desktop";
  }
  private get sleepBackend(): string {
    return this.hotkeyLabel.startsWith("Cmd") ? "macos-caffeinate" : "desktop-inhibit";
  }

  private invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    const b = this.bridge!;
    return withTimeout(b.invoke(command, args) as Promise<T>, this.shellTimeout(command), command).catch(
      (e: unknown) => {
        throw new Error(errorText(e));
      },
    );
  }

  // ---- shell commands ----

  async connect(): Promise<SidecarConnectionInfo> {
    if (this.bridge) this.connection = await this.invoke<SidecarConnectionInfo>("get_sidecar_connection");
    return this.connection;
  }

  async desktopStatus(): Promise<DesktopStatus> {
    if (this.bridge) {
      const s = await this.invoke<DesktopStatus>("get_desktop_status");
      this.connection = {
        ...this.connection,
        running: s.sidecar_running,
        port: s.sidecar_port,
        mode: s.appserver_mode,
      };
      this.preventSleep = s.prevent_sleep.active;
      this.autostartEnabled = s.autostart_enabled;
      this.emergency = s.emergency_stop;
      return s;
    }
    return this.localStatus();
  }

  // The status the page assumes when no shell reports one.
  localStatus(): DesktopStatus {
    return {
      platform: this.platformWord,
      sidecar_running: this.connection.running,
      sidecar_port: this.connection.port,
      appserver_mode: this.connection.mode,
      prevent_sleep: {
        active: this.preventSleep,
        backend: this.sleepBackend,
        pid: this.preventSleep ? 40120 : null,
      },
      autostart_enabled: this.autostartEnabled,
      emergency_stop: { ...this.emergency },
      os_permissions: this.localPermissions(),
      hotkey_label: this.hotkeyLabel,
    };
  }

  private localPermissions(): OsPermissionReport {
    return {
      platform: this.platformWord,
      accessibility: "granted",
      screen_recording: "granted",
      guidance_url: null,
      guidance_hint: "",
    };
  }

  async setAppServerMode(mode: string): Promise<string> {
    if (this.bridge) {
      const r = await this.invoke<string | { mode: string }>("set_appserver_mode", { mode });
      const m = typeof r === "string" ? r : r.mode;
      this.connection = { ...this.connection, mode: m };
      this.preventSleep = m !== "local_only";
      return m;
    }
    if (this.connection.running && this.connection.ndjson_url && this.connection.token) {
      const out = await this.callRpc("appserver.set_mode", { mode });
      if (out.error) throw new Error(out.error);
    }
    this.connection = { ...this.connection, mode };
    this.preventSleep = mode !== "local_only";
    return mode;
  }

  async restartSidecar(): Promise<SidecarConnectionInfo> {
    if (this.bridge) this.connection = await this.invoke<SidecarConnectionInfo>("restart_sidecar");
    return this.connection;
  }

  async checkPermissions(): Promise<OsPermissionReport> {
    if (this.bridge) return this.invoke<OsPermissionReport>("check_os_permissions");
    return this.localPermissions();
  }

  async togglePreventSleep(enabled: boolean): Promise<PreventSleepStatus> {
    if (this.bridge) {
      const s = await this.invoke<PreventSleepStatus>("toggle_prevent_sleep", { enabled });
      this.preventSleep = s.active;
      return s;
    }
    this.preventSleep = enabled;
    return { active: enabled, backend: this.sleepBackend, pid: enabled ? 40120 : null };
  }

  async setAutostartEnabled(enabled: boolean): Promise<boolean> {
    if (this.bridge) {
      this.autostartEnabled = await this.invoke<boolean>("set_autostart_enabled", { enabled });
      return this.autostartEnabled;
    }
    this.autostartEnabled = enabled;
    return enabled;
  }

  // Only a shell snapshot says the machine is halted; a failing shell
  // command rejects and the caller shows the failure.
  async triggerEmergencyStop(reason?: string): Promise<EmergencyStopSnapshot> {
    const why = reason ?? "operator_button";
    if (this.bridge) {
      this.emergency = await this.invoke<EmergencyStopSnapshot>("trigger_emergency_stop", { reason: why });
      return this.emergency;
    }
    this.emergency = {
      active: true,
      hotkey: this.hotkeyLabel,
      trigger_count: this.emergency.trigger_count + 1,
      last_reason: why,
      last_triggered_unix_ms: this.now(),
    };
    return { ...this.emergency };
  }

  async resetEmergencyStop(): Promise<EmergencyStopSnapshot> {
    if (this.bridge) {
      this.emergency = await this.invoke<EmergencyStopSnapshot>("reset_emergency_stop");
      return this.emergency;
    }
    this.emergency = { ...this.emergency, active: false };
    return { ...this.emergency };
  }

  // Without the shell there is nothing to ask: null, and the caller probes
  // by itself.
  async probeServerInfo(url: string): Promise<ServerInfoProbeResult | null> {
    if (!this.bridge) return null;
    return this.invoke<ServerInfoProbeResult>("probe_server_info", { url });
  }

  // ---- computer use: without the shell there is nothing to capture or
  // execute; each wrapper then gives null and sends nothing ----

  async captureAccessibilityTree(): Promise<AccessibilitySnapshot | null> {
    if (!this.bridge) return null;
    return this.invoke<AccessibilitySnapshot>("capture_accessibility_tree");
  }

  async captureScreenFrame(): Promise<ScreenFrameSnapshot | null> {
    if (!this.bridge) return null;
    return this.invoke<ScreenFrameSnapshot>("capture_screen_frame");
  }

  async registerComputerUseApproval(request: RegisterApprovalRequest): Promise<ExecPolicyApproval | null> {
    if (!this.bridge) return null;
    return this.invoke<ExecPolicyApproval>("register_computer_use_approval", { request });
  }

  async executeComputerAction(request: ExecuteActionRequest): Promise<ExecuteActionResult | null> {
    if (!this.bridge) return null;
    return this.invoke<ExecuteActionResult>("execute_computer_action", { request });
  }

  // ---- shell events ----

  private subscribe(event: string, handler: (payload: unknown) => void): Subscription {
    const b = this.bridge;
    if (!b || typeof b.listen !== "function") return () => {};
    let disposed = false;
    let id: number | null = null;
    b.listen(event, (payload) => {
      if (!disposed) handler(payload);
    }).then(
      (got) => {
        if (disposed) void Promise.resolve(b.unlisten?.(event, got)).catch(() => {});
        else id = got;
      },
      () => {},
    );
    return () => {
      if (disposed) return;
      disposed = true;
      if (id !== null) void Promise.resolve(b.unlisten?.(event, id)).catch(() => {});
    };
  }

  // The shell's emergency-stop event and, in the page, the chord Escape +
  // Shift + (Meta or Control). A failing chord reports through onError; the
  // page never invents a halted snapshot.
  subscribeEmergencyStop(
    handler: (s: EmergencyStopSnapshot) => void,
    onError?: (text: string) => void,
  ): Subscription {
    const unsub = this.subscribe(EVENT_EMERGENCY_STOP, (p) => {
      this.emergency = p as EmergencyStopSnapshot;
      handler(this.emergency);
    });
    let disposed = false;
    const onKey = (ev: Event) => {
      const k = ev as KeyboardEvent;
      if (k.key !== "Escape" || !k.shiftKey || !(k.metaKey || k.ctrlKey)) return;
      k.preventDefault();
      this.triggerEmergencyStop("keyboard_shortcut").then(
        (s) => {
          if (!disposed) handler(s);
        },
        (e) => {
          if (!disposed) onError?.(errorText(e));
        },
      );
    };
    this.target?.addEventListener("keydown", onKey);
    return () => {
      disposed = true;
      unsub();
      this.target?.removeEventListener("keydown", onKey);
    };
  }

  subscribeEmergencyStopErrors(handler: (f: EmergencyStopRpcFailure) => void): Subscription {
    return this.subscribe(EVENT_EMERGENCY_STOP_ERROR, (p) => handler(p as EmergencyStopRpcFailure));
  }

  subscribeQuibElement(handler: (el: unknown) => void): Subscription {
    return this.subscribe(EVENT_QUIB_ELEMENT, handler);
  }

  // ---- the preview window ----
  // Each answers with the shell's status of the window, or null without a
  // shell; a refusal (an address the shell's rule refuses, a window that
  // cannot be made) rejects with the shell's text.

  async openQuibWebview(url: string): Promise<QuibWebviewStatus | null> {
    return this.bridge ? this.invoke<QuibWebviewStatus>("open_quib_webview", { url }) : null;
  }

  async navigateQuibWebview(url: string): Promise<QuibWebviewStatus | null> {
    return this.bridge ? this.invoke<QuibWebviewStatus>("navigate_quib_webview", { url }) : null;
  }

  async closeQuibWebview(): Promise<QuibWebviewStatus | null> {
    return this.bridge ? this.invoke<QuibWebviewStatus>("close_quib_webview") : null;
  }

  async triggerQuibInspect(enabled: boolean): Promise<QuibWebviewStatus | null> {
    return this.bridge ? this.invoke<QuibWebviewStatus>("trigger_quib_inspect", { enabled }) : null;
  }

  // ---- node requests ----

  async callRpc<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<RpcOutcome<T>> {
    const c = this.connection;
    if (!c.running || !c.ndjson_url || !c.token || !this.fetchFn) return { live: false };
    const refused = checkLoopbackURL(c.ndjson_url, "http:");
    if (refused) return { live: false, error: refused };
    const id = this.rpcSequence++;
    const body = JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n";
    const ms = this.rpcTimeout(method);
    const abort = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, ms);
    let res: Response;
    let text: string;
    try {
      res = await this.fetchFn(c.ndjson_url, {
        method: "POST",
        redirect: "error",
        cache: "no-store",
        signal: abort.signal,
        // Closing a terminal is sent as the page unloads: it must outlive
        // the page, or the shell would run on with nobody to see it.
        ...(method === "pty.close" ? { keepalive: true } : {}),
        headers: { Authorization: "Bearer " + c.token, "Content-Type": "application/x-ndjson" },
        body,
      });
      text = await res.text();
    } catch (e) {
      clearTimeout(timer);
      if (timedOut) return { live: false, error: `Sidecar RPC ${method} timed out after ${Math.round(ms / 1000)} s` };
      return { live: false, error: errorText(e) || "Sidecar loopback RPC transport error" };
    }
    clearTimeout(timer);
    if (res.status < 200 || res.status > 299) return { live: true, error: "Sidecar RPC HTTP " + res.status };
    const line = text.trim().split("\n")[0] || "{}";
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch (e) {
      // The node answered; a broken reply is its error, not an absent node.
      return { live: true, error: "Invalid JSON-RPC response: " + errorText(e) };
    }
    if (v === null || typeof v !== "object" || Array.isArray(v)) {
      return { live: true, error: "Invalid JSON-RPC response object" };
    }
    const o = v as { error?: { message?: unknown } | null; result?: T };
    if (o.error !== undefined && o.error !== null) {
      const m = typeof o.error?.message === "string" ? o.error.message : "";
      return { live: true, error: m || "Sidecar RPC error" };
    }
    return { live: true, result: o.result };
  }

  // Git wrappers with the input checks made before anything is sent.
  gitCommit(projectId: string, message: string, paths: string[] = [], branch?: string): Promise<RpcOutcome> {
    const refused =
      (branch !== undefined ? checkRef(branch, "branch", true) : null) ??
      checkCommitMessage(message) ??
      paths.map(checkPath).find((x) => x !== null) ??
      null;
    if (refused) return Promise.resolve({ live: false, error: refused });
    const params: Record<string, unknown> = { project_id: projectId, message: message.trim() };
    if (paths.length) params.paths = paths;
    return this.callRpc("git.commit", params);
  }

  gitPush(projectId: string, branch: string, remote?: string): Promise<RpcOutcome> {
    const refused =
      (remote !== undefined ? checkRef(remote, "remote", false) : null) ??
      (branch !== "" ? checkRef(branch, "branch", true) : null);
    if (refused) return Promise.resolve({ live: false, error: refused });
    return this.callRpc("git.push", { project_id: projectId, branch });
  }

  gitPullRequest(p: {
    project_id: string;
    title: string;
    base: string;
    head: string;
    draft: boolean;
    body?: string;
  }): Promise<RpcOutcome> {
    const refused =
      checkText(p.title, "PR title", 256) ??
      (p.body !== undefined ? checkPRBody(p.body) : null) ??
      (p.head !== "" ? checkRef(p.head, "PR head branch", true) : null) ??
      // The base is where the change lands: main is the usual target.
      (p.base !== "" ? checkRef(p.base, "PR base branch", false) : null);
    if (refused) return Promise.resolve({ live: false, error: refused });
    return this.callRpc("git.pr.create", {
      project_id: p.project_id,
      title: p.title.trim(),
      base: p.base,
      head: p.head,
      draft: p.draft,
    });
  }

  // ---- session events over /v1/ws ----

  // Streams every session's events to onEvent. onState tells whether the
  // stream is open. Nothing happens without a running node, a token or a
  // WebSocket URL that passes the loopback rule.
  subscribeSessionEvents(
    onEvent: (ev: SessionEvent) => void,
    onState?: (open: boolean, error?: string) => void,
  ): Subscription {
    const c = this.connection;
    if (!c.running || !c.ws_url || !c.token || !this.WS) return () => {};
    const refused = checkLoopbackURL(c.ws_url, "ws:");
    if (refused) {
      onState?.(false, refused);
      return () => {};
    }
    let closed = false;
    const ws = new this.WS(c.ws_url, ["orv.v1", tokenSubprotocol(c.token)]);
    const id = this.rpcSequence++;
    const timer = setTimeout(() => {
      if (!closed) onState?.(false, `session.subscribe timed out after ${Math.round(this.rpcTimeout("session.subscribe") / 1000)} s`);
    }, this.rpcTimeout("session.subscribe"));
    ws.onopen = () => {
      ws.send(JSON.stringify({ jsonrpc: "2.0", id, method: "session.subscribe", params: {} }));
    };
    ws.onmessage = (m: MessageEvent) => {
      if (closed || typeof m.data !== "string") return;
      let v: { id?: unknown; method?: string; params?: SessionEvent; error?: { message?: string } };
      try {
        v = JSON.parse(m.data);
      } catch {
        return;
      }
      if (v.id === id) {
        clearTimeout(timer);
        onState?.(!v.error, v.error ? v.error.message || "Sidecar RPC error" : undefined);
        return;
      }
      if (v.method === "session.event" && v.params && typeof v.params === "object") {
        onEvent({ ...v.params, created_at: toUnixSeconds(Number(v.params.created_at) || 0) });
      }
    };
    ws.onerror = () => {
      if (!closed) onState?.(false, "Sidecar event stream error");
    };
    ws.onclose = () => {
      clearTimeout(timer);
      if (!closed) onState?.(false, "Sidecar event stream closed");
    };
    return () => {
      closed = true;
      clearTimeout(timer);
      if (ws.readyState === 0 || ws.readyState === 1) ws.close();
    };
  }

  // The same stream in batches, read by a worker where the page can start
  // one: a long run's events then cost the main thread one message per
  // frame. Falls back to subscribeSessionEvents (batches of one) when no
  // worker can be made or it fails to load.
  subscribeSessionEventBatches(
    onEvents: (evs: StreamedEvent[]) => void,
    onState?: (open: boolean, error?: string) => void,
  ): Subscription {
    const direct = () => this.subscribeSessionEvents((ev) => onEvents([ev]), onState);
    const c = this.connection;
    if (!this.makeStreamWorker || !c.running || !c.ws_url || !c.token) return direct();
    const refused = checkLoopbackURL(c.ws_url, "ws:");
    if (refused) {
      onState?.(false, refused);
      return () => {};
    }
    let worker: Worker;
    try {
      worker = this.makeStreamWorker();
    } catch {
      return direct();
    }
    let disposed = false;
    let heard = false;
    let fallback: Subscription | undefined;
    // A worker that cannot load may also stay silent: without a word in
    // time, the page reads the stream itself.
    const silent = setTimeout(() => {
      if (heard || disposed) return;
      worker.terminate();
      fallback = direct();
    }, WORKER_SILENCE_MS);
    worker.onmessage = (m: MessageEvent<{ type: string; open?: boolean; error?: string; events?: StreamedEvent[] }>) => {
      if (disposed || fallback) return;
      heard = true;
      clearTimeout(silent);
      if (m.data.type === "events" && m.data.events) onEvents(m.data.events);
      else if (m.data.type === "state") onState?.(m.data.open === true, m.data.error);
    };
    worker.onerror = (e) => {
      e.preventDefault?.();
      worker.terminate();
      clearTimeout(silent);
      if (disposed || fallback) return;
      // A worker that never spoke could not load: the page reads the
      // stream itself.
      if (!heard) fallback = direct();
      else onState?.(false, "Sidecar event stream error");
    };
    worker.postMessage({
      type: "open", url: c.ws_url, protocols: ["orv.v1", tokenSubprotocol(c.token)], id: this.rpcSequence++,
      timeoutMs: this.rpcTimeout("session.subscribe"),
    });
    return () => {
      if (disposed) return;
      disposed = true;
      clearTimeout(silent);
      fallback?.();
      worker.postMessage({ type: "close" });
      setTimeout(() => worker.terminate(), 1000);
    };
  }
}

// Commit messages may span lines (subject, blank line, body): line feeds,
// carriage returns and tabs pass, other control characters do not.
export function checkCommitMessage(message: string): string | null {
  return checkText(message.replace(/[\n\r\t]/g, " "), "commit message", 4096);
}
