// The rule every control-plane server address passes before the page saves,
// probes or hands it on. It gives the same verdict (code and normalised URL)
// as the shell's rule; both are tested against one table of cases. The
// first failing test decides. Raw text is checked before the URL parser
// reads it: the parser turns numeric and full-width forms into dotted IPv4
// and would hide them.

export type ServerUrlCode =
  | "control_chars" | "empty" | "too_long" | "invalid_chars" | "query_or_fragment_forbidden"
  | "invalid_scheme" | "invalid_url" | "userinfo_forbidden" | "invalid_port" | "ambiguous_ip_denied"
  | "metadata_host_denied" | "imds_ip_denied" | "http_not_allowed";

export type ServerUrlResult =
  | { ok: true; normalized: string; isLocalHttp: boolean }
  | { ok: false; code: ServerUrlCode; message: string };

const MSG_SCHEME = "Server URL must use https:// or local http://";
const MSG_MALFORMED = "Server URL must include a valid host";
const MSG_QUERY = "Server URL must not include query parameters or fragments";
const MSG_USERINFO = "Server URL must not embed credentials";
const MSG_IMDS = "Link-local, multicast, or cloud IMDS IP is denied";
const MSG_HTTP_IP = "Plain http:// is only allowed for loopback, RFC1918 private IPs, or .local hosts";
const MSG_HTTP_NAME = "Remote servers require https://; http:// is only allowed for loopback, RFC1918, or .local";

// Instance-metadata host names: exact names, and names whose subdomains are
// refused as well.
const METADATA_EXACT = new Set([
  "metadata", "instance-data", "metadata.google.internal", "instance-data.ec2.internal",
  "metadata.tencentyun.com", "metadata.goog",
]);
const METADATA_SUFFIX = ["metadata.goog", "metadata.google.internal", "instance-data.ec2.internal"];
// One provider's metadata service outside 169.254/16, and one provider's
// IPv6 metadata address.
const METADATA_IPV4 = 0x646464c8; // 100.100.100.200
const METADATA_IPV6 = [0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54];

function fail(code: ServerUrlCode, message: string): ServerUrlResult {
  return { ok: false, code, message };
}

// Four decimal parts of one to three digits, no leading zero, each ≤ 255.
export function parseDottedQuad(s: string): number | null {
  const parts = s.split(".");
  if (parts.length !== 4) return null;
  let out = 0;
  for (const p of parts) {
    if (!/^[0-9]{1,3}$/.test(p) || (p.length > 1 && p[0] === "0")) return null;
    const v = Number(p);
    if (v > 255) return null;
    out = out * 256 + v;
  }
  return out;
}

// One to four parts of decimal digits or "0x" and hex digits that is not a
// dotted quad: a form the URL parser would quietly turn into an address.
export function isAmbiguousNumericHost(h: string): boolean {
  const labels = h.split(".");
  if (labels.length > 4) return false;
  for (const l of labels) {
    if (/^0x/i.test(l)) {
      if (!/^[0-9a-f]*$/i.test(l.slice(2))) return false;
    } else if (!/^[0-9]+$/.test(l)) {
      return false;
    }
  }
  return labels.length < 4 || parseDottedQuad(h) === null;
}

// IPv6 text (no brackets, no zone) to its sixteen bytes.
export function parseIPv6(s: string): number[] | null {
  if (s === "" || s.includes("%")) return null;
  const halves = s.split("::");
  if (halves.length > 2) return null;
  const groups = (text: string): number[] | null => {
    if (text === "") return [];
    const out: number[] = [];
    const parts = text.split(":");
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      if (i === parts.length - 1 && p.includes(".")) {
        const v4 = parseDottedQuad(p);
        if (v4 === null) return null;
        out.push(Math.floor(v4 / 65536), v4 % 65536);
      } else if (/^[0-9a-f]{1,4}$/i.test(p)) {
        out.push(parseInt(p, 16));
      } else {
        return null;
      }
    }
    return out;
  };
  const head = groups(halves[0]);
  if (head === null) return null;
  let all: number[];
  if (halves.length === 1) {
    if (head.length !== 8) return null;
    all = head;
  } else {
    const tail = groups(halves[1]);
    if (tail === null || head.length + tail.length > 7) return null;
    all = [...head, ...new Array<number>(8 - head.length - tail.length).fill(0), ...tail];
  }
  return all.flatMap((g) => [g >> 8, g & 0xff]);
}

function isMetadataHost(h: string): boolean {
  if (METADATA_EXACT.has(h)) return true;
  return METADATA_SUFFIX.some((m) => h.length > m.length && h.endsWith("." + m));
}

function isValidAsciiHostname(h: string): boolean {
  if (h === "" || h.length > 253) return false;
  return h.split(".").every((l) => /^[a-z0-9-]{1,63}$/.test(l) && !l.startsWith("-") && !l.endsWith("-"));
}

function isLocalName(h: string): boolean {
  return h === "localhost" || (h.length >= 10 && h.endsWith(".localhost")) || (h.length > 6 && h.endsWith(".local"));
}

// Verdict on an address given as IPv4 (number) or IPv6 (bytes).
function checkAddress(v4: number | null, v6: number[] | null, http: boolean): ServerUrlResult | null {
  const mapped = v6 !== null && v6.slice(0, 10).every((b) => b === 0) && v6[10] === 0xff && v6[11] === 0xff;
  const asV4 = v6 === null || mapped;
  const a = v6 === null ? (v4 as number) : ((v6[12] << 24) >>> 0) + (v6[13] << 16) + (v6[14] << 8) + v6[15];
  const inNet = (net: number, bits: number) => Math.floor(a / 2 ** (32 - bits)) === Math.floor(net / 2 ** (32 - bits));
  if (asV4) {
    if (a < 0x01000000 || inNet(0xa9fe0000, 16) || a === METADATA_IPV4 || a >= 0xe0000000) return fail("imds_ip_denied", MSG_IMDS);
  } else {
    const b = v6 as number[];
    const zero = b.every((x) => x === 0);
    if (zero || (b[0] === 0xfe && (b[1] & 0xc0) === 0x80) || b[0] === 0xff || b.every((x, i) => x === METADATA_IPV6[i])) {
      return fail("imds_ip_denied", MSG_IMDS);
    }
  }
  if (http) {
    const allowed = asV4
      ? inNet(0x0a000000, 8) || inNet(0x7f000000, 8) || inNet(0xac100000, 12) || inNet(0xc0a80000, 16)
      : (v6 as number[]).every((x, i) => x === (i === 15 ? 1 : 0));
    if (!allowed) return fail("http_not_allowed", MSG_HTTP_IP);
  }
  return null;
}

export function validateServerUrl(raw: string): ServerUrlResult {
  if (/[\u0000-\u001f\u007f]/.test(raw)) return fail("control_chars", "Server URL contains disallowed control characters");
  const t = raw.trim();
  if (t === "") return fail("empty", "Server URL is required");
  if (t.length > 2048) return fail("too_long", "Server URL exceeds maximum length");
  if (/[\\\s]/u.test(t)) return fail("invalid_chars", "Server URL must not contain backslashes or whitespace");
  if (/[?#]/.test(t)) return fail("query_or_fragment_forbidden", MSG_QUERY);
  const sep = t.indexOf("://");
  if (sep < 0) return t.includes(":") ? fail("invalid_scheme", MSG_SCHEME) : fail("invalid_url", "Malformed server URL");
  const scheme = t.slice(0, sep).toLowerCase();
  if (scheme !== "http" && scheme !== "https") return fail("invalid_scheme", MSG_SCHEME);
  const rest = t.slice(sep + 3);
  const slash = rest.indexOf("/");
  const authority = slash < 0 ? rest : rest.slice(0, slash);
  if (authority === "") return fail("invalid_url", "Server URL is missing host");
  if (authority.includes("@")) return fail("userinfo_forbidden", MSG_USERINFO);
  let hostPart: string;
  let portText = "";
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close < 2) return fail("invalid_url", "Malformed IPv6 host in server URL");
    hostPart = authority.slice(0, close + 1);
    const after = authority.slice(close + 1);
    if (after !== "") {
      if (!after.startsWith(":")) return fail("invalid_url", "Malformed port after IPv6 host");
      portText = after.slice(1);
    }
  } else {
    const first = authority.indexOf(":");
    if (first >= 0 && authority.indexOf(":", first + 1) >= 0) {
      return fail("invalid_url", "Invalid host or unbracketed IPv6 in server URL");
    }
    hostPart = first < 0 ? authority : authority.slice(0, first);
    if (first >= 0) portText = authority.slice(first + 1);
  }
  if (/[^\u0000-\u007f]/.test(hostPart)) {
    if (/^[0-9\uff10-\uff19.\uff0e]+$/.test(hostPart)) {
      return fail("ambiguous_ip_denied", "Non-ASCII or fullwidth numeric IP hostnames are denied");
    }
    return fail("invalid_url", "Non-ASCII characters are not allowed in server hostname");
  }
  if (hostPart.includes("%")) return fail("invalid_url", "IPv6 zone IDs are not allowed in server URL");
  if (portText !== "") {
    if (!/^[0-9]{1,5}$/.test(portText)) return fail("invalid_port", "Invalid port number in server URL");
    const port = Number(portText);
    if (port < 1 || port > 65535) return fail("invalid_port", "Port must be between 1 and 65535");
  }
  // One trailing dot names the root; a run of them is no host at all.
  const h = hostPart.toLowerCase().replace(/\.$/, "");
  if (h === "" || h.startsWith(".") || h.endsWith(".") || h.includes("..")) return fail("invalid_url", MSG_MALFORMED);
  if (!h.startsWith("[") && isAmbiguousNumericHost(h)) {
    return fail("ambiguous_ip_denied", "Non-standard decimal, octal, hex, or shorthand numeric IP hostnames are denied");
  }

  let u: URL;
  try {
    u = new URL(t);
  } catch {
    return fail("invalid_url", "Malformed server URL");
  }
  const proto = u.protocol.replace(/:$/, "");
  if (proto !== "http" && proto !== "https") return fail("invalid_scheme", MSG_SCHEME);
  if (u.username !== "" || u.password !== "") return fail("userinfo_forbidden", MSG_USERINFO);
  if (u.search !== "" || u.hash !== "") return fail("query_or_fragment_forbidden", MSG_QUERY);
  const host = u.hostname.replace(/^\[+/, "").replace(/\]+$/, "").replace(/\.$/, "").toLowerCase();
  if (host === "") return fail("invalid_url", "Server URL is missing host");
  if (isMetadataHost(host) || isMetadataHost(h)) return fail("metadata_host_denied", "Cloud metadata hosts are blocked");
  const http = proto === "http";
  const v6 = host.includes(":") || h.startsWith("[") ? parseIPv6(host) : null;
  if (host.includes(":") || h.startsWith("[")) {
    if (v6 === null) return fail("invalid_url", "Invalid IPv6 address or zone ID forbidden");
    const bad = checkAddress(null, v6, http);
    if (bad) return bad;
  } else {
    const v4 = parseDottedQuad(host);
    if (v4 !== null) {
      const bad = checkAddress(v4, null, http);
      if (bad) return bad;
    } else {
      if (!isValidAsciiHostname(host)) return fail("invalid_url", "Invalid server hostname '" + host + "'");
      if (http && !isLocalName(host)) return fail("http_not_allowed", MSG_HTTP_NAME);
    }
  }
  const path = u.pathname.replace(/\/+$/, "");
  const shownHost = host.includes(":") ? "[" + host + "]" : host;
  return { ok: true, normalized: proto + "://" + shownHost + (u.port !== "" ? ":" + u.port : "") + path, isLocalHttp: http };
}
