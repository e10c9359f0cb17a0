import { describe, expect, it } from "vitest";
import { afterClose, afterOpen, portEntries, previewUrl, readPorts } from "./ports";

describe("ports", () => {
  it("reads the node's list: valid ports, unique, ascending; null stays null", () => {
    expect(readPorts([8080, 22, 8080, 0, 70000, 1.5, "80", 443])).toEqual([22, 443, 8080]);
    expect(readPorts(null)).toBeNull();
    expect(readPorts({})).toBeNull();
  });

  it("locks remote shells and databases, and keeps a tunnel's port listed after it stops listening", () => {
    const tunnels = new Map([[5173, { state: "open" as const, id: "t1" }]]);
    const rows = portEntries([22, 4173, 5432, 40123], tunnels);
    expect(rows.map((r) => [r.port, r.locked, r.service, r.protocol])).toEqual([
      [22, true, "SSH", "tcp"],
      [4173, false, "vite preview", "http"],
      [5173, false, "vite dev", "http"],
      [5432, true, "Postgres", "tcp"],
      [40123, false, "", "http"],
    ]);
    expect(rows[2].tunnel).toEqual({ state: "open", id: "t1" });
    expect(previewUrl(40123)).toBe("http://127.0.0.1:40123");
  });

  it("keeps the tunnel's id, and closing goes through the node", () => {
    expect(afterOpen({ live: true, result: { id: "abc", port: 1 } as { id: string } })).toEqual({ state: "open", id: "abc" });
    expect(afterOpen({ live: true, error: "tunnel: dial: connect: connection refused" })).toEqual({
      state: "failed", error: "tunnel: dial: connect: connection refused",
    });
    expect(afterOpen({ live: false })).toMatchObject({ state: "failed" });
    expect(afterOpen({ live: true, result: {} })).toMatchObject({ state: "failed" });
    expect(afterClose("abc", { live: true })).toBeNull();
    // It had ended by itself (no device attached in time): gone all the same.
    expect(afterClose("abc", { live: true, error: "tunnel: unknown tunnel" })).toBeNull();
    expect(afterClose("abc", { live: false })).toEqual({ state: "failed", error: "node unreachable", id: "abc" });
  });
});
