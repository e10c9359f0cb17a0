// The page's rule for preview addresses: https anywhere public, plain http
// only to this machine, never with credentials or to private, link-local,
// shared, multicast, unspecified or instance-metadata hosts. The shell checks
// every address again with its own rule before its preview window loads it;
// this one decides what the page offers to send.

export type PreviewRefusal =
  | "control_chars"
  | "empty"
  | "malformed"
  | "disallowed_scheme"
  | "embedded_credentials"
  | "missing_host"
  | "blocked_host"
  | "insecure_remote_http";

export type PreviewCheck = { ok: true; normalized: string; scheme: "http" | "https" } | { ok: false; reason: PreviewRefusal };

export const DEFAULT_PREVIEW_URL = "http://127.0.0.1:4173";

// Instance-metadata service names: matched exactly, or with subdomains for
// the first.
const METADATA_WITH_SUBDOMAINS = ["metadata.google.internal"];
const METADATA_EXACT = ["metadata.tencentyun.com", "instance-data"];

const DOTTED_V4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/;

// A dotted IPv4 address outside 127.0.0.0/8 that lies in a range no preview
// may reach; any part above 255 makes the text unusable, so blocked too.
function blockedV4(parts: number[]): boolean {
  if (parts.some((p) => p > 255)) return true;
  const [a, b] = parts;
  if (a === 127) return false;
  return (
    a === 0 || a === 10 || (a === 100 && b >= 64 && b <= 127) || (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || a >= 224
  );
}

function dotted(host: string): number[] | null {
  const m = DOTTED_V4.exec(host);
  return m ? m.slice(1, 5).map(Number) : null;
}

// The IPv4 address inside an IPv4-mapped IPv6 text: "::ffff:10.0.0.1" or,
// as the URL parser writes it, "::ffff:a00:1".
function mappedV4(host: string): number[] | null {
  if (!host.startsWith("::ffff:")) return null;
  const rest = host.slice(7);
  const d = dotted(rest);
  if (d) return d;
  const m = /^([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(rest);
  if (!m) return null;
  const hi = Number.parseInt(m[1], 16);
  const lo = Number.parseInt(m[2], 16);
  return [hi >> 8, hi & 255, lo >> 8, lo & 255];
}

export function isBlockedPreviewHost(hostname: string): boolean {
  let h = hostname.toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.endsWith(".")) h = h.slice(0, -1);
  if (h === "" || h === "0.0.0.0" || h === "::" || h === "::ffff:0.0.0.0" || h === "::ffff:0:0") return true;
  if (METADATA_EXACT.includes(h)) return true;
  if (METADATA_WITH_SUBDOMAINS.some((m) => h === m || h.endsWith("." + m))) return true;
  if (h.endsWith(".internal")) return true;
  const v4 = dotted(h) ?? mappedV4(h);
  if (v4 && blockedV4(v4)) return true;
  if (/^fe[89ab][0-9a-f]:/.test(h)) return true; // link-local
  if (/^f[cd][0-9a-f]{2}:/.test(h)) return true; // unique local
  return false;
}

function isLoopbackHost(hostname: string): boolean {
  let h = hostname.toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.endsWith(".")) h = h.slice(0, -1);
  return h === "127.0.0.1" || h === "localhost" || h === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

// The first failing test decides.
export function checkPreviewUrl(raw: string): PreviewCheck {
  if (/[\u0000-\u001f\u007f]/.test(raw)) return { ok: false, reason: "control_chars" };
  const text = raw.trim();
  if (text === "") return { ok: false, reason: "empty" };
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return { ok: false, reason: "malformed" };
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return { ok: false, reason: "disallowed_scheme" };
  if (u.username !== "" || u.password !== "") return { ok: false, reason: "embedded_credentials" };
  if (u.hostname === "") return { ok: false, reason: "missing_host" };
  if (isBlockedPreviewHost(u.hostname)) return { ok: false, reason: "blocked_host" };
  if (u.protocol === "http:" && !isLoopbackHost(u.hostname)) return { ok: false, reason: "insecure_remote_http" };
  return { ok: true, normalized: u.href, scheme: u.protocol === "http:" ? "http" : "https" };
}
