import QRCode from "qrcode";
import { describe, expect, it } from "vitest";
import { BUILT_IN_PROFILES, type ServerProfile } from "../servers/profiles";
import {
  checkPairUri, deviceFingerprint, localPairingNonce, pairCreateParams, pairedDevices, qrSquares,
} from "./pairing";

const cloud = BUILT_IN_PROFILES[0];
const local = BUILT_IN_PROFILES[1];
const lab: ServerProfile = { id: "lab-1", name: "Lab", mode: "self_hosted", hubUrl: "https://hub.lab.example", directOnly: false, isBuiltIn: false };

describe("asking the node for an offer", () => {
  it("sends the node's permission names in the offered order, and the active server", () => {
    expect(pairCreateParams(new Set(["board:write", "workspace:read", "git:diff"]), lab)).toEqual({
      perms: ["workspace.read", "git.diff", "board.write"], ttl_seconds: 300, server_mode: "self_hosted", hub_url: "https://hub.lab.example",
    });
    expect(pairCreateParams(new Set(["pty"]), cloud)).toMatchObject({ server_mode: "orv_cloud", hub_url: "https://hub.orv.dev" });
    expect(pairCreateParams(new Set(["pty"]), local)).toEqual({ perms: ["pty"], ttl_seconds: 300, server_mode: "local_direct" });
  });

  it("asks for nothing without a permission: the node would grant all of them", () => {
    expect(pairCreateParams(new Set(), lab)).toBeNull();
    expect(pairCreateParams(new Set(["admin"]), lab)).toBeNull();
  });

  it("makes local nonces from the cryptographic source, and says so when there is none", () => {
    const a = localPairingNonce();
    expect(a).toMatch(/^orv-[0-9a-f]{24}$/);
    expect(localPairingNonce()).not.toBe(a);
    expect(() => localPairingNonce({} as Crypto)).toThrow("Web Crypto getRandomValues unavailable for pairing nonce generation");
  });
});

// An offer in the node's shape; the values are made up, of the right forms.
const FIELDS: [string, string][] = [
  ["direct_only", "0"], ["exp", "1790000000"], ["hub_url", "https://hub.orv.dev"], ["lan", "http://127.0.0.1:7777"],
  ["node_id", "ab".repeat(32)], ["nonce", "Q".repeat(43)], ["perms", "workspace:read,git:diff"], ["pubkey", "A".repeat(43)],
  ["relay", "https://relay.orv.dev/v1/relay"], ["server_mode", "cloud"], ["sig", "B".repeat(86)], ["v", "1"],
];
const uri = (fields: [string, string][] = FIELDS, esc: (s: string) => string = encodeURIComponent) =>
  "orv://pair?" + fields.map(([k, v]) => `${esc(k)}=${esc(v)}`).join("&");
const withField = (k: string, v: string | null) =>
  uri(v === null ? FIELDS.filter(([x]) => x !== k) : FIELDS.map(([x, y]) => [x, x === k ? v : y] as [string, string]));

describe("checking the node's pairing URI", () => {
  it("passes the node's escaping and form encoding", () => {
    expect(checkPairUri(uri())).toBeNull();
    expect(checkPairUri(uri(FIELDS, (s: string) => new URLSearchParams({ x: s }).toString().slice(2).replaceAll("~", "%7E")))).toBeNull();
    expect(checkPairUri("  ORV://PAIR?" + uri().slice(11))).toBeNull();
    expect(checkPairUri(withField("server_mode", "local_direct").replace(/&hub_url=[^&]*/, ""))).toBeNull();
  });

  it.each([
    ["dot-form permissions", withField("perms", "workspace.read")],
    ["a repeated permission", withField("perms", "pty,pty")],
    ["no permission", withField("perms", "")],
    ["a repeated key", uri() + "&v=1"],
    ["an unknown key", uri() + "&x=1"],
    ["a broken escape", uri() + "&lan=%zz"],
    ["a fragment", uri() + "#x"],
    ["a semicolon", uri().replace("&v=1", ";v=1")],
    ["a nonce of length 4k+1", withField("nonce", "Q".repeat(41))],
    ["a nonce over 128", withField("nonce", "Q".repeat(130))],
    ["a short signature", withField("sig", "B".repeat(85))],
    ["a hex node id of 63", withField("node_id", "a".repeat(63))],
    ["an expiry of 14 digits", withField("exp", "17900000000000")],
    ["version 2", withField("v", "2")],
    ["no version", withField("v", null)],
    ["a hub with local direct", withField("server_mode", "local_direct")],
    ["a request's mode name", withField("server_mode", "orv_cloud")],
    ["an http hub", withField("hub_url", "http://hub.example.com")],
    ["an http relay", withField("relay", "http://relay.example.com")],
    ["a metadata LAN address", withField("lan", "http://169.254.169.254")],
    ["an empty LAN entry", withField("lan", "")],
    ["a direct_only of yes", withField("direct_only", "yes")],
    ["another host", uri().replace("orv://pair?", "orv://pear?")],
    ["a path", uri().replace("orv://pair?", "orv://pair/x?")],
    ["a lone ?", "orv://pair?"],
  ])("refuses %s", (_, u) => {
    expect(checkPairUri(u)).not.toBeNull();
  });
});

describe("the pairing QR code", () => {
  it("encodes at level M with a two-module quiet zone", () => {
    const text = uri();
    const { size, squares } = qrSquares(text);
    // Level M holds fewer bytes per version than level L: the version is M's.
    expect(size).toBe(QRCode.create(text, { errorCorrectionLevel: "M" }).modules.size);
    expect(size).toBeGreaterThan(QRCode.create(text, { errorCorrectionLevel: "L" }).modules.size);
    // The top-left finder pattern starts right after the quiet zone.
    const dark = new Set(squares.map(([x, y]) => `${x},${y}`));
    for (let i = 0; i < 7; i++) expect([dark.has(`${2 + i},2`), dark.has(`2,${2 + i}`)]).toEqual([true, true]);
    expect(dark.has("1,1") || dark.has(`${size + 2},${size + 2}`)).toBe(false);
    expect(Math.min(...squares.flat())).toBe(2);
    expect(Math.max(...squares.flat())).toBe(size + 1);
  });
});

describe("paired devices", () => {
  it("lists the node's devices without the revoked ones, newest first, with a shortened key", () => {
    const id = "0123456789abcdef".repeat(4);
    const got = pairedDevices([
      { id: "aa".repeat(32), public_key: "x", permissions: ["pty"], revoked: true, paired_at: "2026-01-03T00:00:00Z" },
      { id, public_key: "y", permissions: ["workspace:read", 7], revoked: false, paired_at: "2026-01-01T00:00:00Z" },
      { id: "bb".repeat(32), permissions: [], revoked: false, paired_at: "2026-01-02T00:00:00Z" },
      null, { id: "" },
    ]);
    expect(got.map((d) => d.id)).toEqual(["bb".repeat(32), id]);
    expect(got[1]).toEqual({ id, fingerprint: "ed25519:01234567…89abcdef", permissions: ["workspace:read"], pairedAt: "2026-01-01T00:00:00Z" });
    expect(pairedDevices({ error: 1 })).toEqual([]);
    expect(deviceFingerprint("short")).toBe("ed25519:short");
  });
});
