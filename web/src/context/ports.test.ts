import { describe, expect, it } from "vitest";
import { openedTunnel, portRows, readPorts, tunnelGone } from "./ports";

describe("ports", () => {
  it("reads the node's list; anything but a list means no tool answered", () => {
    expect(readPorts([8080, 22, "80", null, 443])).toEqual([8080, 22, 443]);
    for (const v of [null, undefined, {}, "8080", 8080]) expect(readPorts(v)).toBeNull();
  });

  it("lists valid ports once, ascending, locks remote shells and databases, and always shows the locked ones", () => {
    const rows = portRows([40123, 4173, 22, 4173, 0, 70000, 1.5, 5432]);
    expect(rows.map((r) => [r.port, r.locked, r.service, r.protocol])).toEqual([
      [22, true, "SSH", "tcp"],
      [4173, false, "Vite preview", "http"],
      [5432, true, "Postgres", "tcp"],
      [40123, false, "", "tcp"],
      [3306, true, "MySQL", "tcp"],
      [6379, true, "Redis", "tcp"],
      [27017, true, "MongoDB", "tcp"],
    ]);
  });

  it("keeps a tunnel only with the node's id, at the port it was asked for", () => {
    expect(openedTunnel(5173, { id: "abc", port: 5173 })).toEqual({ id: "abc", url: "http://127.0.0.1:5173" });
    // The address is the asked port's even when the answer names none.
    expect(openedTunnel(5173, { id: "abc" })).toEqual({ id: "abc", url: "http://127.0.0.1:5173" });
    for (const r of [undefined, null, {}, { id: "" }, { id: 7 }, "abc"]) expect(openedTunnel(5173, r)).toBeNull();
  });

  it("takes a tunnel the node no longer knows as ended, and nothing else", () => {
    expect(tunnelGone("tunnel: unknown tunnel: tun_1")).toBe(true);
    expect(tunnelGone("tunnel: dial: connect: connection refused")).toBe(false);
  });
});
