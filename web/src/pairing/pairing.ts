// Pairing a remote device: the permissions offered, the request for a
// signed offer, the check of the node's offer before it is drawn, the QR
// code's squares, and the paired devices from the node.

import QRCode from "qrcode";
import type { ServerProfile } from "../servers/profiles";
import { validateServerUrl } from "../servers/serverUrl";

// In the order offered; the interface writes them with colons, the node's
// requests take dots.
export const PERMISSIONS = [
  "workspace:read", "workspace:write", "pty", "git:diff", "tunnel", "bot:share", "board:write",
] as const;
export type Permission = (typeof PERMISSIONS)[number];
export const INITIAL_PERMISSIONS: readonly Permission[] = ["workspace:read", "git:diff", "board:write", "tunnel"];
export const PAIR_TTL_SECONDS = 300;

// The pair.create parameters, or null when nothing is selected: the node
// reads an empty list as every permission, so no offer is asked for then.
export function pairCreateParams(selected: ReadonlySet<string>, profile: ServerProfile): Record<string, unknown> | null {
  const perms = PERMISSIONS.filter((p) => selected.has(p)).map((p) => p.replaceAll(":", "."));
  if (perms.length === 0) return null;
  const params: Record<string, unknown> = { perms, ttl_seconds: PAIR_TTL_SECONDS, server_mode: profile.mode };
  if (profile.mode !== "local_direct" && profile.hubUrl !== "") params.hub_url = profile.hubUrl;
  return params;
}

// "orv-" and 24 hex digits from the cryptographic random source.
export function localPairingNonce(c: Pick<Crypto, "getRandomValues"> | undefined = globalThis.crypto): string {
  if (!c || typeof c.getRandomValues !== "function") {
    throw new Error("Web Crypto getRandomValues unavailable for pairing nonce generation");
  }
  const b = c.getRandomValues(new Uint8Array(12));
  return "orv-" + Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

const URI_KEYS = new Set([
  "v", "node_id", "pubkey", "nonce", "exp", "perms", "lan", "vpn", "public", "relay", "server_mode", "hub_url", "direct_only", "sig",
]);
const NON_EMPTY = new Set(["lan", "vpn", "public", "relay", "hub_url", "server_mode", "direct_only"]);
const B64URL = /^[A-Za-z0-9_-]+$/;

function decodeQueryPart(s: string): string | null {
  if (/%(?![0-9a-fA-F]{2})/.test(s)) return null;
  try {
    return decodeURIComponent(s.replaceAll("+", " "));
  } catch {
    return null;
  }
}

// The reason the node's pairing URI is not drawn, or null when it passes.
export function checkPairUri(uri: string): string | null {
  const s = uri.trim();
  if (s === "" || /[\u0000-\u001f\u007f\\;#]/.test(s)) return "characters";
  const m = /^orv:\/\/pair\?(.+)$/i.exec(s);
  if (!m) return "form";
  const fields = new Map<string, string>();
  for (const part of m[1].split("&")) {
    const eq = part.indexOf("=");
    if (eq < 1) return "part";
    const key = decodeQueryPart(part.slice(0, eq));
    const value = decodeQueryPart(part.slice(eq + 1));
    if (key === null || value === null) return "escape";
    if (!URI_KEYS.has(key)) return "unknown key " + key;
    if (fields.has(key)) return "repeated key " + key;
    if (NON_EMPTY.has(key) && value === "") return "empty " + key;
    fields.set(key, value);
  }
  const f = (k: string) => fields.get(k);
  if (f("v") !== "1") return "v";
  if (!/^[0-9a-fA-F]{64}$/.test(f("node_id") ?? "")) return "node_id";
  const pubkey = f("pubkey") ?? "";
  if (pubkey.length !== 43 || !B64URL.test(pubkey)) return "pubkey";
  const nonce = f("nonce") ?? "";
  if (nonce.length < 1 || nonce.length > 128 || !B64URL.test(nonce) || nonce.length % 4 === 1) return "nonce";
  const exp = f("exp") ?? "";
  if (!/^[0-9]{1,13}$/.test(exp) || Number(exp) <= 0 || !Number.isSafeInteger(Number(exp))) return "exp";
  const perms = (f("perms") ?? "").split(",").map((p) => p.trim());
  if (perms.some((p) => !/^[a-z0-9_:-]{1,64}$/.test(p)) || new Set(perms).size !== perms.length) return "perms";
  const sig = f("sig") ?? "";
  if (sig.length !== 86 || !B64URL.test(sig)) return "sig";
  const mode = f("server_mode");
  if (mode !== undefined && mode !== "cloud" && mode !== "selfhost" && mode !== "local_direct") return "server_mode";
  const direct = f("direct_only");
  if (direct !== undefined && direct !== "0" && direct !== "1") return "direct_only";
  const hub = f("hub_url");
  if (hub !== undefined && (mode === undefined || mode === "local_direct" || !validateServerUrl(hub).ok)) return "hub_url";
  for (const [key, schemes] of [["lan", /^(wss?|https?):/i], ["vpn", /^(wss?|https?):/i], ["public", /^(wss|https):/i], ["relay", /^(wss|https):/i]] as const) {
    const v = f(key);
    if (v === undefined) continue;
    if (!schemes.test(v) || !validateServerUrl(v.replace(/^ws(s?):/i, "http$1:")).ok) return key;
  }
  return null;
}

// The offer's fields for display (the URI has passed the check).
export function pairUriFields(uri: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of uri.trim().replace(/^orv:\/\/pair\?/i, "").split("&")) {
    const eq = part.indexOf("=");
    out.set(decodeQueryPart(part.slice(0, eq)) ?? "", decodeQueryPart(part.slice(eq + 1)) ?? "");
  }
  return out;
}

// The QR code at error-correction level M: its module count and one
// square per dark module, shifted by the two-module quiet zone.
export function qrSquares(text: string): { size: number; squares: [number, number][] } {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: "M" });
  const squares: [number, number][] = [];
  for (let y = 0; y < modules.size; y++) {
    for (let x = 0; x < modules.size; x++) if (modules.get(y, x)) squares.push([x + 2, y + 2]);
  }
  return { size: modules.size, squares };
}

export interface PairedDevice {
  id: string;
  fingerprint: string;
  permissions: string[];
  pairedAt: string;
}

// The node's device list (pair.list), revoked ones left out, newest first.
export function pairedDevices(result: unknown): PairedDevice[] {
  if (!Array.isArray(result)) return [];
  const out: PairedDevice[] = [];
  for (const d of result) {
    if (typeof d !== "object" || d === null) continue;
    const r = d as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "" || r.revoked === true) continue;
    out.push({
      id: r.id,
      fingerprint: deviceFingerprint(r.id),
      permissions: Array.isArray(r.permissions) ? r.permissions.filter((p): p is string => typeof p === "string") : [],
      pairedAt: typeof r.paired_at === "string" ? r.paired_at : "",
    });
  }
  return out.sort((a, b) => b.pairedAt.localeCompare(a.pairedAt) || a.id.localeCompare(b.id));
}

// The device id is the hex of its Ed25519 public key; shown shortened.
export function deviceFingerprint(id: string): string {
  return "ed25519:" + (id.length > 20 ? id.slice(0, 8) + "…" + id.slice(-8) : id);
}
