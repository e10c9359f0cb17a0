// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probeServer } from "./probe";

// A real HTTP server on loopback. The page's build has no Node types, so
// the module comes in untyped.
interface Res { setHeader(k: string, v: string): void; writeHead(s: number, h?: Record<string, string>): Res; end(b?: string): void; destroy(): void }
interface Srv { listen(port: number, host: string, cb: () => void): void; address(): { port: number }; close(): void }
const httpModule = "node:http";
let server: Srv;
let base = "";
const hung: Res[] = [];

beforeAll(async () => {
  const { createServer } = await import(/* @vite-ignore */ httpModule);
  server = createServer((req: { url?: string }, res: Res) => {
    const path = req.url ?? "";
    if (path === "/ok/api/v1/server/info") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ mode: "self_hosted", version: "v9", direct_only: true, gateway_pool_enabled: false }));
    } else if (path === "/bare/api/v1/server/info") {
      res.end("{}");
    } else if (path === "/moved/api/v1/server/info") {
      res.writeHead(302, { Location: "/ok/api/v1/server/info" }).end();
    } else if (path === "/slow/api/v1/server/info") {
      hung.push(res);
    } else {
      res.writeHead(503).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
});
afterAll(() => {
  for (const r of hung) r.destroy();
  server.close();
});

describe("probing a server by the page's own request", () => {
  it("reads the server's info and fills the defaults", async () => {
    const r = await probeServer(base + "/ok/", {});
    expect(r).toMatchObject({ ok: true, url: base + "/ok", deploymentMode: "self_hosted", version: "v9", directOnly: true });
    expect(r.latencyMs).toBeGreaterThanOrEqual(1);
    expect(await probeServer(base + "/bare", {})).toMatchObject({ ok: true, deploymentMode: "selfhost", version: "v2.3.1", directOnly: false });
  });

  it.each([
    ["/down", { ok: false, status: 503, errorCode: "http_error", error: "HTTP 503" }],
    ["/moved", { ok: false, errorCode: "network_error" }],
    ["/slow", { ok: false, errorCode: "network_error", error: "Server probe timed out" }],
  ])("%s fails as a result", async (path, want) => {
    expect(await probeServer(base + path, { timeoutMs: 300 })).toMatchObject(want);
  });

  it("refuses a URL the rule refuses without a request", async () => {
    let called = false;
    const r = await probeServer("http://169.254.169.254", { fetchFn: (async () => { called = true; }) as never });
    expect(r).toMatchObject({ ok: false, errorCode: "imds_ip_denied" });
    expect(called).toBe(false);
  });
});

describe("probing through the shell", () => {
  it("maps the shell's result and turns a refused command into a network error", async () => {
    const r = await probeServer("https://hub.example.com/", {
      shellProbe: async (url) => ({ ok: true, url, mode: "selfhost", version: "v1", latency_ms: 12, gateway_pool_enabled: true }),
    });
    expect(r).toEqual({
      ok: true, url: "https://hub.example.com", status: undefined, deploymentMode: "selfhost", version: "v1",
      directOnly: undefined, selfhostTier: undefined, gatewayPoolEnabled: true, latencyMs: 12, errorCode: undefined, error: undefined,
    });
    const failed = await probeServer("https://hub.example.com", { shellProbe: async () => { throw new Error("no shell"); } });
    expect(failed).toEqual({ ok: false, url: "https://hub.example.com", errorCode: "network_error", error: "no shell" });
  });
});
