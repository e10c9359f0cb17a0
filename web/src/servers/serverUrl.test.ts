// @vitest-environment node
import { describe, expect, it } from "vitest";
import shared from "../../../desktop/core/testdata/server_url_cases.json";
import { validateServerUrl } from "./serverUrl";

// The shell's table of cases; the page must reach the same verdicts.
interface Case { url: string; base_url?: string; code?: string; error?: string }
const table = shared as { cases: Case[] };

// Where the shell names the refused scheme or address in its message, the
// page shows its fixed text for that code.
function pageMessage(shell: string): string {
  if (/^Server URL scheme '.*' is not allowed$/.test(shell)) return "Server URL must use https:// or local http://";
  if (shell.startsWith("blocked link-local, multicast, or cloud IMDS IP")) return "Link-local, multicast, or cloud IMDS IP is denied";
  if (shell.startsWith("plain http:// is only allowed")) {
    return "Plain http:// is only allowed for loopback, RFC1918 private IPs, or .local hosts";
  }
  return shell;
}

describe("server URL rule", () => {
  it("reaches the shell's verdict on every case of the shared table", () => {
    expect(table.cases.length).toBeGreaterThan(100);
    const wrong: string[] = [];
    for (const c of table.cases) {
      const got = validateServerUrl(c.url);
      const want = c.code
        ? { ok: false, code: c.code, message: pageMessage(c.error ?? "") }
        : { ok: true, normalized: c.base_url, isLocalHttp: c.base_url!.startsWith("http://") };
      if (JSON.stringify(got) !== JSON.stringify(want)) wrong.push(`${JSON.stringify(c.url)}: ${JSON.stringify(got)} want ${JSON.stringify(want)}`);
    }
    expect(wrong).toEqual([]);
  });

  it.each([
    ["http://192.168.1.20:8080/", true, "http://192.168.1.20:8080"],
    ["http://example.com", false, "http_not_allowed"],
    ["https://2130706433", false, "ambiguous_ip_denied"],
    ["https://0x7f.1", false, "ambiguous_ip_denied"],
    ["https://[fe80::1]", false, "imds_ip_denied"],
    ["https://user@hub.example.com", false, "userinfo_forbidden"],
    ["https://[]", false, "invalid_url"],
    ["http://printer.local/", true, "http://printer.local"],
    ["http://[::ffff:a9fe:a9fe]", false, "imds_ip_denied"],
    ["http://[::ffff:c0a8:1]:9", true, "http://[::ffff:c0a8:1]:9"],
  ])("%s", (url, ok, want) => {
    const got = validateServerUrl(url);
    expect(got.ok).toBe(ok);
    expect(got.ok ? got.normalized : got.code).toBe(want);
  });
});
