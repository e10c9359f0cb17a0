import { describe, expect, it } from "vitest";
import { checkPreviewUrl } from "./preview";

describe("preview address rule", () => {
  it.each([
    ["http://127.0.0.1:4173", "http://127.0.0.1:4173/"],
    ["  http://localhost:5173/app  ", "http://localhost:5173/app"],
    ["http://127.0.0.2", "http://127.0.0.2/"],
    ["http://[::1]:8080/", "http://[::1]:8080/"],
    ["http://LOCALHOST./", "http://localhost./"],
    ["https://Example.COM", "https://example.com/"],
    ["https://172.32.0.1", "https://172.32.0.1/"],
    ["https://100.128.0.1", "https://100.128.0.1/"],
    ["https://internal.example.com", "https://internal.example.com/"],
    ["https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"],
    // A numeric host is read as the address it stands for: 2130706433 is
    // 127.0.0.1.
    ["http://2130706433/", "http://127.0.0.1/"],
  ])("accepts %j as %j", (raw, normalized) => {
    expect(checkPreviewUrl(raw)).toEqual({ ok: true, normalized, scheme: normalized.startsWith("https") ? "https" : "http" });
  });

  it.each([
    ["http://127.0.0.1\t/", "control_chars"],
    ["http://127.0.0.1/\u007f", "control_chars"],
    ["   ", "empty"],
    ["not a url", "malformed"],
    ["http://", "malformed"],
    ["ftp://127.0.0.1/", "disallowed_scheme"],
    ["javascript:alert(1)", "disallowed_scheme"],
    ["file:///etc/passwd", "disallowed_scheme"],
    ["https://user@example.com/", "embedded_credentials"],
    ["http://:pw@127.0.0.1/", "embedded_credentials"],
    ["http://192.168.1.5/", "blocked_host"],
    ["https://10.1.2.3", "blocked_host"],
    ["https://172.31.0.1", "blocked_host"],
    ["https://169.254.169.254/latest/meta-data", "blocked_host"],
    ["https://100.64.0.1", "blocked_host"],
    ["https://224.0.0.1", "blocked_host"],
    ["https://255.255.255.255", "blocked_host"],
    ["https://0.0.0.0", "blocked_host"],
    ["https://0.1.2.3", "blocked_host"],
    ["https://167772161/", "blocked_host"],
    ["https://[::]/", "blocked_host"],
    ["https://[::ffff:10.0.0.1]/", "blocked_host"],
    ["https://[::ffff:c0a8:101]/", "blocked_host"],
    ["https://[::ffff:0.0.0.0]/", "blocked_host"],
    ["https://[fe80::1]/", "blocked_host"],
    ["https://[febf::1]/", "blocked_host"],
    ["https://[fd12:3456::1]/", "blocked_host"],
    ["https://[fc00::1]/", "blocked_host"],
    ["https://metadata.google.internal/", "blocked_host"],
    ["https://a.metadata.google.internal./", "blocked_host"],
    ["https://METADATA.TENCENTYUN.COM", "blocked_host"],
    ["https://instance-data/", "blocked_host"],
    ["https://db.corp.internal", "blocked_host"],
    ["http://192.168.1.20:8080", "blocked_host"],
    ["http://example.com/", "insecure_remote_http"],
    ["http://[::ffff:127.0.0.1]/", "insecure_remote_http"],
    ["http://127.0.0.1.nip.io/", "insecure_remote_http"],
    ["http://localhost.example.com/", "insecure_remote_http"],
    ["http://8.8.8.8/", "insecure_remote_http"],
  ])("refuses %j: %s", (raw, reason) => {
    expect(checkPreviewUrl(raw)).toEqual({ ok: false, reason });
  });

  it("lets the blocked-host test win over the plain-http test", () => {
    expect(checkPreviewUrl("http://10.0.0.1/")).toEqual({ ok: false, reason: "blocked_host" });
    expect(checkPreviewUrl("https://0x7f.1/")).toEqual({ ok: true, normalized: "https://127.0.0.1/", scheme: "https" });
  });
});
