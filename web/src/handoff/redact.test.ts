import { describe, expect, it } from "vitest";
import { SAMPLE_SNAPSHOT, redact } from "./redact";

// Key-shaped test values are joined at run time so no scanner flags them.
const AI_KEY = "sk-" + "proj-EXAMPLE0123456789abcd";
const PAY_LIVE = "sk_" + "live_" + "EXAMPLE1234567";
const PAY_TEST = "rk_" + "test_" + "EXAMPLE1234567";
const CODE_HOST = "ghp_" + "EXAMPLE0123456789abcdefghij";
const FINE_GRAINED = "github_pat_" + "EXAMPLE_0123456789abcdefghij";
const CHAT = "xoxb-" + "1234-EXAMPLE-abcdef";
const CLOUD_ID = "AKIA" + "EXAMPLE000000000";
const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl";

describe("redact", () => {
  it.each([
    ["private_key", "a\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB\n-----END OPENSSH PRIVATE KEY-----\nb", "a\n[REDACTED_PRIVATE_KEY]\nb"],
    ["private_key", "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\ny\n-----END EC PRIVATE KEY-----",
      "[REDACTED_PRIVATE_KEY] mid [REDACTED_PRIVATE_KEY]"],
    ["bearer_token", "Authorization: bearer abcdefghijkl.mn_op~q+r/s=", "Authorization: Bearer [REDACTED_TOKEN]"],
    ["jwt", `token=${JWT};`, "token=[REDACTED_JWT];"],
    ["api_key", `${AI_KEY} ${PAY_LIVE} ${PAY_TEST} ${CODE_HOST} ${FINE_GRAINED} ${CHAT} ${CLOUD_ID}`,
      Array(7).fill("[REDACTED_API_KEY]").join(" ")],
    ["email", "mail a.b+c@mail.example.org now", "mail [REDACTED_EMAIL] now"],
    ["phone", "call +1 (415) 555-0100, or 030.1234.5678", "call [REDACTED_PHONE], or [REDACTED_PHONE]"],
    ["private_ip", "10.1.2.3 192.168.0.1 172.16.0.9 172.31.255.1", Array(4).fill("[REDACTED_PRIVATE_IP]").join(" ")],
  ])("%s: %j", (category, input, want) => {
    const r = redact(input);
    expect(r.sanitized).toBe(want);
    expect(r.findings.map((f) => f.category)).toEqual([category]);
  });

  it.each([
    ["a phone number inside a longer word", "ref x415-555-0100 and 12345-555-0100"],
    ["public and look-alike addresses", "203.0.113.7 172.32.0.1 110.1.2.3 8.8.8.8"],
    ["a short bearer value", "Bearer abc"],
    ["a key prefix inside a word", "mask-abcdefghijklmnopqrstu"],
    ["a BEGIN line without its END", "-----BEGIN RSA PRIVATE KEY-----\nAAAA"],
    ["a public key block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"],
  ])("leaves %s alone", (_name, input) => {
    const r = redact(input);
    expect(r.sanitized).toBe(input);
    expect(r.totalRedacted).toBe(0);
  });

  it("counts every match, lists findings in rule order, and totals them", () => {
    const r = redact(`ops@example.com 10.0.0.1 ${AI_KEY} ops@example.com Bearer abcdefghijklmnop`);
    expect(r.findings).toEqual([
      { category: "bearer_token", count: 1, replacement: "Bearer [REDACTED_TOKEN]" },
      { category: "api_key", count: 1, replacement: "[REDACTED_API_KEY]" },
      { category: "email", count: 2, replacement: "[REDACTED_EMAIL]" },
      { category: "private_ip", count: 1, replacement: "[REDACTED_PRIVATE_IP]" },
    ]);
    expect(r.totalRedacted).toBe(5);
    expect(r.original).toContain(AI_KEY);
  });

  it("strips every secret of the sample snapshot and keeps its other lines", () => {
    const r = redact(SAMPLE_SNAPSHOT);
    expect(r.sanitized.split("\n")).toHaveLength(11);
    expect(r.findings.map((f) => [f.category, f.count])).toEqual([
      ["bearer_token", 1], ["api_key", 2], ["email", 1], ["phone", 1], ["private_ip", 1],
    ]);
    expect(r.sanitized).toContain("203.0.113.42");
    expect(r.sanitized).not.toMatch(/example\.com|sk[-_]|555-010/);
  });

  // Inputs that make a naive pattern rescan the same run from every start.
  it.each([
    ["a long run without @", "a".repeat(200_000)],
    ["JWT-like segments that never close", "eyJ-".repeat(50_000)],
    ["many BEGIN lines and no END", "-----BEGIN PRIVATE KEY-----\n".repeat(5_000)],
    ["a long bearer-like run", "Bearer " + "x".repeat(200_000) + "!"],
  ])("stays fast on %s", (_name, input) => {
    const started = performance.now();
    redact(input);
    expect(performance.now() - started).toBeLessThan(3000);
  });
});
