// End-to-end run of the built page against a real `orv serve`: the page is
// served on 127.0.0.1 beside the node, a fake `claude` from
// tests/fixtures/agents is first on the node's PATH, and the desktop bridge
// is injected so get_sidecar_connection hands over the node's address and
// token. Drives Debian's Chromium (never a downloaded browser), writes
// screenshots to build/web-e2e/ and reports bundle size and the time from
// page load to the first session list.
//
//   node e2e/run.mjs            (expects web/dist and build/default/.../orv)
//   ORV_BIN=/path/to/orv CHROMIUM=/usr/bin/chromium node e2e/run.mjs

import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "..");
const repo = path.resolve(web, "..");
const dist = path.join(web, "dist");
const shots = path.join(repo, "build", "web-e2e");
const orvBin = process.env.ORV_BIN || path.join(repo, "build", "default", "cmd", "orv", "orv");
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const fixtures = path.join(repo, "tests", "fixtures", "agents");
const STEP_MS = 20_000;

const cleanups = [];
let failed = false;
function fail(msg) {
  throw new Error(msg);
}
function log(msg) {
  console.log(`web-e2e: ${msg}`);
}

function bundleReport() {
  const files = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(js|css|html)$/.test(e.name)) files.push(p);
    }
  };
  walk(dist);
  let raw = 0;
  let gz = 0;
  for (const f of files) {
    const b = fs.readFileSync(f);
    raw += b.length;
    gz += zlib.gzipSync(b, { level: 9 }).length;
  }
  return { raw, gz };
}

// The node: a fresh home with one project, the fake tools first on PATH.
async function startNode(tmp) {
  const home = path.join(tmp, "home");
  const project = path.join(tmp, "shop");
  const bin = path.join(tmp, "bin");
  fs.mkdirSync(project, { recursive: true });
  fs.mkdirSync(bin);
  const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  fs.writeFileSync(
    path.join(bin, "claude"),
    `#!/bin/sh\nexec ${q(path.join(fixtures, "replay"))} ${q(path.join(fixtures, "claude", "approval.jsonl"))}\n`,
    { mode: 0o755 },
  );
  const git = (...args) => {
    const r = spawnSync("git", args, { cwd: project, encoding: "utf8" });
    if (r.status !== 0) fail(`git ${args.join(" ")}: ${r.stderr}`);
  };
  git("init", "-q", "-b", "main");
  fs.writeFileSync(path.join(project, "go.mod"), "module shop\n");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "add", ".");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "init");

  const env = { ...process.env, ORV_HOME: home, ORV_VAULT_KEY: randomBytes(32).toString("base64") };
  delete env.LOCAL_TOKEN;
  const init = spawnSync(orvBin, ["init"], { env, encoding: "utf8" });
  if (init.status !== 0) fail(`orv init: ${init.stderr}`);
  const cfgPath = path.join(home, "config.json");
  fs.writeFileSync(cfgPath, fs.readFileSync(cfgPath, "utf8").replace('"workspaces": null', `"workspaces": [${JSON.stringify(project)}]`));

  const token = randomBytes(32).toString("base64");
  const child = spawn(orvBin, ["serve", "--desktop-sidecar"], {
    env: { ...env, LOCAL_TOKEN: token, PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  cleanups.push(
    () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
        setTimeout(() => child.kill("SIGKILL"), 10_000).unref();
      }),
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const addr = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no handshake from orv serve: ${stderr}`)), 15_000);
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(out.slice(0, nl)).addr);
      } catch (e) {
        reject(new Error(`bad handshake ${out.slice(0, nl)}: ${e}`));
      }
    });
    child.once("exit", (c) => reject(new Error(`orv serve exited ${c}: ${stderr}`)));
  });
  const deadline = Date.now() + 15_000;
  while (!stderr.includes(`orv serve ${addr}\n`)) {
    if (Date.now() > deadline) fail(`orv serve did not start serving: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return { addr, token, project, stderr: () => stderr };
}

// One request to the node as the harness (not the page).
function rpc(addr, token, method, params) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) + "\n";
  const [host, port] = addr.split(":");
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host, port, path: "/v1/ndjson", method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/x-ndjson", Origin: "http://127.0.0.1" },
      },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          const v = JSON.parse(text.trim().split("\n")[0]);
          if (v.error) reject(new Error(`${method}: ${v.error.message}`));
          else resolve(v.result);
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// The built page on 127.0.0.1, an origin the node admits.
async function servePage() {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (p === "/") p = "/index.html";
    const file = path.join(dist, path.normalize(p));
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  cleanups.push(() => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}`;
}

async function shot(page, name) {
  const file = path.join(shots, `${name}.png`);
  const png = await page.screenshot({ path: file });
  // Not blank: the picture, drawn in the browser, holds many colours.
  const colours = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4 * 7) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return seen.size;
  }, png.toString("base64"));
  if (png.length < 5000 || colours < 16) fail(`screenshot ${name} looks blank (${png.length} bytes, ${colours} colours)`);
  log(`screenshot ${file} (${png.length} bytes, ${colours} colours)`);
}

async function main() {
  if (!fs.existsSync(path.join(dist, "index.html"))) fail("web/dist is missing: run npm run build");
  if (!fs.existsSync(orvBin)) fail(`orv binary missing at ${orvBin}`);
  if (!fs.existsSync(browserPath)) fail(`chromium missing at ${browserPath}`);
  fs.mkdirSync(shots, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orv-web-e2e-"));
  cleanups.push(() => fs.rmSync(tmp, { recursive: true, force: true }));

  const node = await startNode(tmp);
  const project = await rpc(node.addr, node.token, "workspace.projects.add", {
    name: "shop", root_path: node.project, default_branch: "main",
  });
  const pageURL = await servePage();
  log(`node ${node.addr}, page ${pageURL}`);

  const userData = fs.mkdtempSync(path.join(tmp, "chromium-"));
  // A fresh profile folder; Playwright passes it as --user-data-dir.
  const ctx = await chromium.launchPersistentContext(userData, {
    executablePath: browserPath,
    headless: true,
    timeout: 30_000,
    viewport: { width: 1440, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  cleanups.unshift(() => ctx.close());
  // Nothing but the page and the node is reachable.
  await ctx.route("**/*", (route) => {
    const u = new URL(route.request().url());
    return u.hostname === "127.0.0.1" ? route.continue() : route.abort();
  });
  const [host, port] = node.addr.split(":");
  const connection = {
    running: true, addr: node.addr, port: Number(port), ws_url: `ws://${host}:${port}/v1/ws`,
    ndjson_url: `http://${host}:${port}/v1/ndjson`, token: node.token, pid: 1, binary_path: orvBin,
    last_error: null, protocols: ["websocket", "ndjson"], mode: "local_only",
  };
  await ctx.addInitScript((conn) => {
    const snapshot = { active: false, hotkey: "Ctrl+Shift+Esc", trigger_count: 0, last_reason: null, last_triggered_unix_ms: null };
    const status = {
      platform: "linux", sidecar_running: true, sidecar_port: conn.port, appserver_mode: "local_only",
      prevent_sleep: { active: false, backend: "desktop-inhibit", pid: null }, autostart_enabled: false,
      emergency_stop: snapshot,
      os_permissions: { platform: "linux", accessibility: "granted", screen_recording: "granted", guidance_url: null, guidance_hint: "" },
      hotkey_label: "Ctrl+Shift+Esc",
    };
    const commands = { get_sidecar_connection: () => conn, get_desktop_status: () => status };
    window.__ORV_DESKTOP__ = {
      invoke: async (cmd) => {
        if (!commands[cmd]) throw `unknown command ${cmd}`;
        return JSON.parse(JSON.stringify(commands[cmd]()));
      },
      listen: async () => 1,
      unlisten: () => {},
    };
  }, connection);

  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_MS);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  // 1. Connect and list projects.
  await page.goto(pageURL);
  await page.waitForSelector('html[data-ready="1"]');
  const [statusMs, listedMs] = await page.evaluate(() =>
    ["orv:status", "orv:sessions-listed"].map((n) => performance.getEntriesByName(n)[0].startTime),
  );
  const badge = await page.textContent('[data-testid="status-badge"]');
  if (badge !== "Node connected") fail(`status badge: ${badge}`);
  const projects = await page.$$eval('[data-testid="project-select"] option', (o) => o.map((x) => x.textContent));
  if (!projects.includes("shop")) fail(`projects listed: ${projects}`);
  await shot(page, "01-board-empty");

  // 2. Dispatch a prompt and watch the streamed answer.
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByPlaceholder("Instruct the active Bot or Bot Squad...").fill("Fix the cart total rounding");
  await page.getByRole("button", { name: "Send to Bot" }).click();
  await page.getByText("Dispatched to Nimb-UI-Bot").waitFor();
  await page.getByText("The build folder is stale; I need to remove it before rebuilding.").waitFor();
  await page.locator('[data-kind="hitl_request"]').first().waitFor();
  await page.getByRole("button", { name: "Cancel Run" }).waitFor(); // the run waits for its approval
  await shot(page, "02-chat-streaming");

  // 3. The approval waits on the board; answer it.
  await page.getByRole("tab", { name: "Board" }).click();
  const card = page.locator('[data-lane="waiting"] [data-card]').filter({ hasText: "Run `rm -rf build/`?" });
  await card.waitFor();
  const itemId = await card.getAttribute("data-card");
  if (!itemId?.startsWith("hitl_")) fail(`approval card id ${itemId}`);
  await shot(page, "03-board-approval");
  await card.getByRole("button", { name: "Approve" }).click();
  await page.locator(`[data-lane="review"] [data-card="${itemId}"]`).waitFor();
  const answered = await rpc(node.addr, node.token, "hitl.list", { status: "approved" });
  if (!answered.some((h) => h.id === itemId)) fail(`node has no approved item ${itemId}`);

  // 4. The run finishes after the answer.
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByText("Rebuilt from scratch.").waitFor();
  await page.getByText("Session Cost: $0.02").waitFor();
  await page.getByRole("button", { name: "Cancel Run" }).waitFor({ state: "detached" });
  await shot(page, "04-chat-done");
  await page.getByRole("tab", { name: "Board" }).click();
  await page.locator(`[data-lane="review"] [data-card="${itemId}"]`).waitFor();
  await shot(page, "05-board-answered");
  if (pageErrors.length) fail(`page errors: ${pageErrors.join("; ")}`);

  const size = bundleReport();
  log(`project ${project.id}; approval ${itemId} answered`);
  log(`bundle ${(size.raw / 1024).toFixed(1)} KiB (${(size.gz / 1024).toFixed(1)} KiB gzip)`);
  log(`page load to desktop status ${statusMs.toFixed(0)} ms, to first session list ${listedMs.toFixed(0)} ms`);
}

const started = Date.now();
// The whole run is bounded: a hang fails it, and the node is stopped.
const RUN_LIMIT_MS = 120_000;
let watchdog;
try {
  await Promise.race([
    main(),
    new Promise((_, reject) => {
      watchdog = setTimeout(() => reject(new Error(`run exceeded ${RUN_LIMIT_MS / 1000} s`)), RUN_LIMIT_MS);
    }),
  ]);
  log(`passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (e) {
  failed = true;
  console.error(`web-e2e: FAILED: ${e?.stack ?? e}`);
} finally {
  clearTimeout(watchdog);
  for (const c of cleanups) {
    try {
      await c();
    } catch {
      /* keep cleaning */
    }
  }
}
process.exit(failed ? 1 : 0);
