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
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";
import QRCode from "qrcode";
import { contextPanelSteps } from "./context.mjs";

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

const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;

function gitRepo(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const git = (...args) => {
    const r = spawnSync("git", args, { cwd: dir, encoding: "utf8" });
    if (r.status !== 0) fail(`git ${args.join(" ")}: ${r.stderr}`);
  };
  git("init", "-q", "-b", "main");
  fs.writeFileSync(path.join(dir, "go.mod"), "module shop\n");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "add", ".");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "init");
}

// The fake tools: `claude` replays the recorded stream named in the file
// `stream` beside it, so a test can switch streams between runs.
function fakeTools(tmp) {
  const bin = path.join(tmp, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const choice = path.join(bin, "stream");
  fs.writeFileSync(choice, path.join(fixtures, "claude", "approval.jsonl"));
  fs.writeFileSync(path.join(bin, "claude"), `#!/bin/sh\nexec ${q(path.join(fixtures, "replay"))} "$(cat ${q(choice)})"\n`, {
    mode: 0o755,
  });
  return { bin, use: (stream) => fs.writeFileSync(choice, stream) };
}

// Makes a home as `orv init` leaves it; with a folder, lists it under
// "workspaces".
function initHome(home, env, workspace) {
  const init = spawnSync(orvBin, ["init"], { env: { ...env, ORV_HOME: home }, encoding: "utf8" });
  if (init.status !== 0) fail(`orv init: ${init.stderr}`);
  if (workspace) {
    const cfgPath = path.join(home, "config.json");
    fs.writeFileSync(cfgPath, fs.readFileSync(cfgPath, "utf8").replace('"workspaces": null', `"workspaces": [${JSON.stringify(workspace)}]`));
  }
}

const SIGNAL_TEXT = { SIGKILL: "killed", SIGTERM: "terminated", SIGSEGV: "segmentation fault", SIGABRT: "aborted" };

// One `orv serve --desktop-sidecar` on a home, as the shell starts it.
async function startNode(home, env, bin) {
  const token = randomBytes(32).toString("base64");
  const child = spawn(orvBin, ["serve", "--desktop-sidecar"], {
    env: { ...env, ORV_HOME: home, LOCAL_TOKEN: token, PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(t);
  };
  cleanups.push(stop);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.resume();
  const addr = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no handshake from orv serve: ${stderr}`)), 15_000);
    const onData = (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.off("data", onData);
      try {
        resolve(JSON.parse(out.slice(0, nl)).addr);
      } catch (e) {
        reject(new Error(`bad handshake ${out.slice(0, nl)}: ${e}`));
      }
    };
    child.stdout.on("data", onData);
    child.once("exit", (c) => reject(new Error(`orv serve exited ${c}: ${stderr}`)));
  });
  const deadline = Date.now() + 15_000;
  while (!stderr.includes(`orv serve ${addr}\n`)) {
    if (Date.now() > deadline) fail(`orv serve did not start serving: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const lastLine = () => stderr.trim().split("\n").filter((l) => l.trim() !== "").at(-1)?.trim() ?? "";
  return { addr, token, child, exited, stop, lastLine, stderr: () => stderr };
}

// The desktop shell as the page sees it through its bridge: the node's
// connection record, the status, and a restart; a node's death is recorded
// with the reason the real shell gives (how it ended, its last word).
class StandInShell {
  constructor(home, env, bin) {
    // commands: every command the page asked for, in order.
    Object.assign(this, { home, env, bin, node: null, lastError: null, badToken: false, commands: [] });
  }
  async start() {
    const node = await startNode(this.home, this.env, this.bin);
    this.node = node;
    this.lastError = null;
    node.exited.then(({ code, signal }) => {
      if (this.node !== node || node.stopping) return;
      this.node = null;
      const how = signal ? `signal: ${SIGNAL_TEXT[signal] ?? signal}` : `exit status ${code}`;
      const last = node.lastLine();
      this.lastError = `orv sidecar process exited unexpectedly (${how})${last ? `: ${last}` : ""}`;
    });
    return node;
  }
  async stop() {
    const node = this.node;
    if (!node) return;
    node.stopping = true;
    this.node = null;
    await node.stop();
  }
  connection() {
    const n = this.node;
    if (!n) {
      return {
        running: false, addr: null, port: null, ws_url: null, ndjson_url: null, token: null, pid: null,
        binary_path: orvBin, last_error: this.lastError, protocols: ["websocket", "ndjson"], mode: "local_only",
      };
    }
    const [host, port] = n.addr.split(":");
    return {
      running: true, addr: n.addr, port: Number(port), ws_url: `ws://${host}:${port}/v1/ws`,
      ndjson_url: `http://${host}:${port}/v1/ndjson`, token: this.badToken ? randomBytes(32).toString("base64") : n.token,
      pid: n.child.pid, binary_path: orvBin, last_error: null, protocols: ["websocket", "ndjson"], mode: "local_only",
    };
  }
  status() {
    const c = this.connection();
    return {
      platform: "linux", sidecar_running: c.running, sidecar_port: c.port, appserver_mode: "local_only",
      prevent_sleep: { active: false, backend: "desktop-inhibit", pid: null }, autostart_enabled: false,
      emergency_stop: { active: false, hotkey: "Ctrl+Shift+Esc", trigger_count: 0, last_reason: null, last_triggered_unix_ms: null },
      os_permissions: { platform: "linux", accessibility: "granted", screen_recording: "granted", guidance_url: null, guidance_hint: "" },
      hotkey_label: "Ctrl+Shift+Esc",
    };
  }
  async invoke(cmd) {
    this.commands.push(cmd);
    switch (cmd) {
      case "get_sidecar_connection":
        return this.connection();
      case "get_desktop_status":
        return this.status();
      case "restart_sidecar":
        await this.stop();
        await this.start();
        return this.connection();
      default:
        return { __error: `desktop command not available yet: ${cmd}` };
    }
  }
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

// The shell's policy for the page (desktop/core/app_context.cpp), so the
// page runs here under the same limits: no eval, connections only to the
// loopback node.
const PAGE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; " +
  "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src http://127.0.0.1:*; object-src 'none'; base-uri 'self'; form-action 'self'";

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
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": PAGE_POLICY });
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

// A made-up stream in the recorded shape of `claude`'s output: n assistant
// text lines and a final result. Generated here, not recorded.
function longStream(file, n) {
  const sid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const lines = [];
  for (let i = 1; i <= n; i++) {
    lines.push(JSON.stringify({
      type: "assistant",
      message: { id: `msg_long_${i}`, type: "message", role: "assistant", content: [{ type: "text", text: `Step ${i} of the long run.` }], stop_reason: null },
      parent_tool_use_id: null, session_id: sid,
    }));
  }
  lines.push(JSON.stringify({ type: "result", subtype: "success", is_error: false, duration_ms: 1, num_turns: 1, result: "Long run finished.", session_id: sid, total_cost_usd: 0.01 }));
  fs.writeFileSync(file, lines.join("\n") + "\n");
}

// The main thread's tasks from a browser trace, with wall and CPU time (the
// CPU time is the page's own work; the rest is time the thread waited for a
// core). A task's major garbage collection (its "MajorGC" events, traced
// under TRACE_CATEGORIES) is counted apart: the collector's pause grows with
// what the page holds, not with the work of the task it interrupts.
//
// A task over the CPU limit is looked into: its page work is the CPU of the
// outermost traced events inside it (script, style, layout, paint, events,
// timers, frames), collections left out. Rarely, on a machine where every
// core is taken, a task of 80-130 ms CPU holds no traced event at all, not
// even small ones: that is the browser's own housekeeping, which no page
// can shorten; such time is reported as "other" and held only to the wall
// limit. A task made of many small page events still counts in full.
//
// Returns the tasks over 50 ms wall or CPU, the most page CPU any task took
// besides collection, and the longest collection.
async function traceTasks(cdp) {
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  const { stream } = await done;
  const chunks = [];
  for (;;) {
    const c = await cdp.send("IO.read", { handle: stream, size: 1 << 22 });
    chunks.push(c.base64Encoded ? Buffer.from(c.data, "base64").toString() : c.data);
    if (c.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(chunks.join(""));
  const events = parsed.traceEvents ?? parsed;
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  const main = events
    .filter((e) => e.ph === "X" && names.get(`${e.pid}:${e.tid}`) === "CrRendererMain")
    .sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0));
  const tasks = main.filter((e) => e.name === "ThreadControllerImpl::RunTask");
  if (!tasks.length) fail("the trace holds no main-thread tasks");
  const isGc = (name) => name === "MajorGC" || name === "MinorGC" || name.startsWith("V8.GC") || name.startsWith("CppGC") || name.startsWith("BlinkGC");
  // The events inside task t (main is sorted by start).
  const within = (t) => {
    let lo = 0;
    let hi = main.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (main[mid].ts < t.ts) lo = mid + 1;
      else hi = mid;
    }
    const out = [];
    for (let i = lo; i < main.length && main[i].ts <= t.ts + t.dur; i++) {
      const e = main[i];
      if (e !== t && e.ts + (e.dur ?? 0) <= t.ts + t.dur) out.push(e);
    }
    return out;
  };
  let maxCpu = 0;
  let maxGc = 0;
  const long = [];
  for (const t of tasks) {
    const cpu = (t.tdur ?? t.dur) / 1000;
    const wall = t.dur / 1000;
    const inside = within(t);
    const gcs = inside.filter((e) => e.name === "MajorGC");
    const gc = gcs.reduce((sum, e) => sum + (e.tdur ?? e.dur ?? 0) / 1000, 0);
    const gcWall = gcs.reduce((sum, e) => sum + (e.dur ?? 0) / 1000, 0);
    let page = cpu - gc;
    let other = 0;
    if (page > LONG_TASK_CPU_MS) {
      // The outermost events only: what they contain is in their CPU.
      let until = -Infinity;
      let traced = 0;
      for (const e of inside) {
        if (e.ts + (e.dur ?? 0) <= until) continue;
        until = e.ts + (e.dur ?? 0);
        if (!isGc(e.name)) traced += (e.tdur ?? e.dur ?? 0) / 1000;
      }
      other = Math.max(0, page - traced);
      page = Math.min(page, traced);
    }
    maxCpu = Math.max(maxCpu, page);
    maxGc = Math.max(maxGc, gc);
    if (wall <= 50 && cpu <= 50) continue;
    const inner = inside
      .filter((e) => (e.dur ?? 0) > 3000)
      .map((e) => `${e.name} ${(e.dur / 1000).toFixed(1)}/${((e.tdur ?? 0) / 1000).toFixed(1)}`);
    long.push({
      wall: Math.round(wall), cpu: Math.round(cpu), gc: Math.round(gc), gcWall: Math.round(gcWall),
      other: Math.round(other), events: inside.length, inner,
    });
  }
  return { count: tasks.length, maxCpu: Math.round(maxCpu), maxGc: Math.round(maxGc), long };
}

// The share of time (0-1) in which some runnable task on this machine
// waited for a CPU, since a reading of /proc/pressure/cpu; null where the
// kernel does not report it.
function cpuPressure() {
  try {
    const some = /some .*total=(\d+)/.exec(fs.readFileSync("/proc/pressure/cpu", "utf8"));
    const at = performance.now();
    const total = Number(some[1]);
    return () => (Number(/some .*total=(\d+)/.exec(fs.readFileSync("/proc/pressure/cpu", "utf8"))[1]) - total) / 1000 / (performance.now() - at);
  } catch {
    return () => null;
  }
}

const LONG_EVENTS = Number(process.env.ORV_E2E_LONG_EVENTS || 100_000);
// No main-thread task of the long run may take over 50 ms of the page's own
// CPU (see traceTasks), whatever else the machine runs. Its wall time is held
// to 50 ms too when the machine had cores to spare through the run (CPU
// pressure under 10%); on an oversubscribed machine the thread also waits
// for a core inside a task, which no page can prevent, and a task is then
// allowed a second: on two cores shared with the node, the browser's other
// processes and other jobs, a task of 9 ms CPU was seen to wait 309 ms for a
// core. The CPU limit still holds the page's own work there; the wall limit
// catches a page that blocks. ORV_E2E_LONG_TASK_MS sets the wall limit
// outright.
const LONG_TASK_CPU_MS = 50;
// A major collection of the page's heap may pause it longer, never past
// this. With 100,000 events held, the collector's memory reducer finalises a
// mark-compact in 54-63 ms of CPU on this machine in some runs.
const LONG_GC_CPU_MS = 100;
// "toplevel" gives the tasks, "devtools.timeline" their major collections,
// "v8" what a verbose run lists inside a long task.
const TRACE_CATEGORIES = process.env.ORV_E2E_VERBOSE ? "toplevel,devtools.timeline,v8" : "toplevel,devtools.timeline";
const LONG_TASK_WALL_MS = Number(process.env.ORV_E2E_LONG_TASK_MS || 0);
const QUIET_PRESSURE = 0.1;

// A remote device redeeming a pairing offer: it signs the node's key, the
// offer's nonce and its permissions with a fresh Ed25519 key, each part
// length-prefixed behind the redeem label, as the node's device code does.
function redeemSignature(uri) {
  const q = new URLSearchParams(uri.slice(uri.indexOf("?") + 1));
  const part = (b) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(b.length);
    return Buffer.concat([len, b]);
  };
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const devicePub = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const message = Buffer.concat([
    part(Buffer.from("orv-pair-redeem-v1")), part(Buffer.from(q.get("pubkey"), "base64url")),
    part(Buffer.from(q.get("nonce"), "base64url")), part(Buffer.from(q.get("perms"))),
  ]);
  return { public_key: devicePub.toString("base64"), signature: sign(null, message, privateKey).toString("base64") };
}

// The page's pairing QR code read back as its dark squares, and the squares
// the offer's text makes at level M with a two-module quiet zone.
async function checkPairingQr(page, uri) {
  const svg = page.getByRole("img", { name: "Ed25519 Orv pairing QR code" });
  const [viewBox, drawn] = await svg.evaluate((el) => [
    el.getAttribute("viewBox"),
    [...el.querySelectorAll('rect[fill="#0F172A"]')].map((r) => `${r.getAttribute("x")},${r.getAttribute("y")}`),
  ]);
  const { modules } = QRCode.create(uri, { errorCorrectionLevel: "M" });
  const want = [];
  for (let y = 0; y < modules.size; y++) for (let x = 0; x < modules.size; x++) if (modules.get(y, x)) want.push(`${x + 2},${y + 2}`);
  if (viewBox !== `0 0 ${modules.size + 4} ${modules.size + 4}`) fail(`QR view box ${viewBox} for ${modules.size} modules`);
  if (drawn.sort().join(" ") !== want.sort().join(" ")) fail("the pairing QR code's squares are not the offer's");
}

// The visible terminal's rows as text (the widget draws its screen as DOM
// rows), trailing blanks dropped.
function terminalRows(page) {
  return page.evaluate(() => {
    const host = [...document.querySelectorAll("[data-terminal-host]")].find((h) => h.style.display !== "none");
    if (!host) return [];
    return [...host.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd());
  });
}

async function waitRows(page, pred, what, ms = STEP_MS) {
  const by = Date.now() + ms;
  for (;;) {
    const rows = await terminalRows(page);
    if (pred(rows)) return rows;
    if (Date.now() > by) fail(`terminal: ${what}; screen: ${JSON.stringify(rows.filter((r) => r !== ""))}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The context panel's terminal tab and the git panel of its files tab
// against the real node: a shell runs a command and shows its output,
// follows the panel's size, and takes 10 MB of output without stalling the
// page; the git panel refuses main, shows a change and commits it on a
// branch, and runs the project's tests.
async function terminalAndGit(page, node, projectDir) {
  const panel = page.getByTestId("context-panel");
  const git = (...args) => {
    const r = spawnSync("git", args, { cwd: projectDir, encoding: "utf8" });
    if (r.status !== 0) fail(`git ${args.join(" ")}: ${r.stderr}`);
    return r.stdout.trim();
  };
  // Terminal: a real shell.
  await panel.getByRole("tab", { name: "Terminal", exact: true }).click();
  await page.locator('[data-terminal]:not([data-node-id=""])').waitFor();
  await page.locator("[data-terminal-host] .xterm").first().click();
  await waitRows(page, (rows) => rows.some((r) => r.trim() !== ""), "no prompt");
  await page.keyboard.type("echo hi");
  await page.keyboard.press("Enter");
  // The shell's next prompt, before any key: keys typed earlier are echoed
  // by the terminal driver ahead of the prompt, and the line editor then
  // draws them again after it, so no run of them would be whole.
  await waitRows(
    page,
    (rows) => {
      const at = rows.lastIndexOf("hi");
      return at >= 0 && rows.slice(at + 1).some((r) => /[#$]$/.test(r));
    },
    "echo hi shows no hi and then a prompt",
  );
  // Keystroke to echo: each key goes to the node and comes back drawn.
  const echoMs = [];
  for (let i = 1; i <= 30; i++) {
    const k0 = performance.now();
    await page.keyboard.press("x");
    await page.waitForFunction(
      (n) => [...document.querySelectorAll("[data-terminal-host]")].find((h) => h.style.display !== "none")
        ?.querySelector(".xterm-rows")?.textContent.replace(/\u00a0/g, " ").includes("x".repeat(n)),
      i, { polling: "raf" },
    ).catch(async (e) => {
      const rows = await terminalRows(page);
      fail(`terminal: key ${i} of 30 not echoed (${String(e.message).split("\n")[0]}); screen: ${JSON.stringify(rows.filter((r) => r !== ""))}`);
    });
    echoMs.push(performance.now() - k0);
  }
  await page.keyboard.press("Control+U");
  echoMs.sort((a, b) => a - b);
  // The reference: one request from the page to the node and back, timed
  // the same way (a page call and a wait for the next frame).
  const pingMs = [];
  for (let i = 0; i < 30; i++) {
    const p0 = performance.now();
    await page.evaluate(async ({ url, token }) => {
      await fetch(url, {
        method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/x-ndjson" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping", params: {} }) + "\n",
      }).then((r) => r.text());
      await new Promise((r) => requestAnimationFrame(r));
    }, { url: `http://${node.addr}/v1/ndjson`, token: node.token });
    pingMs.push(performance.now() - p0);
  }
  pingMs.sort((a, b) => a - b);
  log(`terminal keystroke to echo: p50 ${echoMs[14].toFixed(0)} ms, p99 ${echoMs[29].toFixed(0)} ms (30 keys); ` +
    `a page ping to the node and a frame: p50 ${pingMs[14].toFixed(0)} ms, p99 ${pingMs[29].toFixed(0)} ms`);
  const sizeOf = async () => {
    const el = page.locator('[data-testid="terminal-tab"]');
    return [Number(await el.getAttribute("data-rows")), Number(await el.getAttribute("data-cols"))];
  };
  // The keys go over the terminal's stream, the size in calls of its own:
  // a command typed at once after a resize may still run at the size
  // before, so it is asked again (within the step's time) until the shell
  // has the size the page shows.
  const stty = async (want) => {
    const by = Date.now() + STEP_MS;
    for (;;) {
      await page.keyboard.type("clear; stty size");
      await page.keyboard.press("Enter");
      const last = Date.now() + 3000 >= by;
      const rows = await waitRows(page, (r) => r.includes(want) || (!last && r.some((x) => /^\d+ \d+$/.test(x))), `stty size is not ${want}`, by - Date.now());
      if (rows.includes(want)) return rows;
      await new Promise((r) => setTimeout(r, 300));
    }
  };
  const [rows1, cols1] = await sizeOf();
  await stty(`${rows1} ${cols1}`);
  await shot(page, "16-terminal");
  // A larger panel: more rows and columns, and the shell sees them. The
  // panel's width is set first and held, so the taller window changes only
  // the rows: once both have grown, the size is final.
  await panel.evaluate((el) => (el.style.width = "48rem"));
  await page.setViewportSize({ width: 1600, height: 1000 });
  const grownBy = Date.now() + STEP_MS;
  let rows2, cols2;
  while (([rows2, cols2] = await sizeOf()) && !(rows2 > rows1 && cols2 > cols1)) {
    if (Date.now() > grownBy) fail(`the terminal went from ${rows1}x${cols1} to ${rows2}x${cols2} when the panel grew`);
    await new Promise((r) => setTimeout(r, 100));
  }
  await stty(`${rows2} ${cols2}`);
  await shot(page, "17-terminal-resized");
  log(`terminal: echo hi shown; stty size ${rows1} ${cols1} -> ${rows2} ${cols2} after the panel grew`);

  // 10 MB of output: time until the last line shows, and the longest
  // main-thread task meanwhile.
  const LAST = 1_400_000; // seq 1..1400000 writes 10.1 MB
  await page.evaluate(() => {
    window.__termLongTasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__termLongTasks.push(Math.round(e.duration));
    }).observe({ type: "longtask" });
  });
  const tracing = await page.context().newCDPSession(page);
  await tracing.send("Tracing.start", {
    categories: TRACE_CATEGORIES, transferMode: "ReturnAsStream",
  });
  const pressure = cpuPressure();
  await page.keyboard.type(`clear; seq ${LAST}; echo seq-done`);
  const t0 = Date.now();
  await page.keyboard.press("Enter");
  // Polled slowly: each look is main-thread work of the test.
  const seqBy = Date.now() + 120_000;
  let lastMs = 0;
  for (;;) {
    const rows = await terminalRows(page);
    if (!lastMs && rows.includes(String(LAST))) lastMs = Date.now() - t0;
    if (rows.includes("seq-done")) break;
    if (Date.now() > seqBy) fail(`seq ${LAST} did not finish on the page in 120 s`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const doneMs = Date.now() - t0;
  const [received, skips] = await page.evaluate(() => {
    const host = [...document.querySelectorAll("[data-terminal-host]")].find((h) => h.style.display !== "none");
    return [Number(host?.dataset.bytes ?? 0), Number(host?.dataset.skips ?? 0)];
  });
  const c0 = Date.now();
  await panel.getByRole("tab", { name: "Diff", exact: true }).click();
  await panel.getByRole("tab", { name: "Terminal", exact: true }).click();
  const clickMs = Date.now() - c0;
  const busy = pressure();
  const trace = await traceTasks(tracing);
  await tracing.detach();
  const longTasks = await page.evaluate(() => window.__termLongTasks);
  const skipped = (await terminalRows(page)).some((r) => r.includes("older output skipped"));
  await shot(page, "18-terminal-10mb");
  const pressureText = busy === null ? "CPU pressure unknown" : `CPU pressure ${(busy * 100).toFixed(0)}%`;
  log(`terminal 10 MB: last line after ${lastMs || doneMs} ms, done after ${doneMs} ms, tab round trip ${clickMs} ms; ` +
    `longest main-thread task ${trace.maxCpu} ms CPU, tasks over 50 ms wall/CPU ${JSON.stringify(trace.long.map((t) => `${t.wall}/${t.cpu}`))}, ` +
    `long tasks ${JSON.stringify(longTasks)}; ${pressureText}; the page read ${(received / 1e6).toFixed(1)} MB in all, ` +
    `${skips} times the node's ring had moved past it${skipped ? " (the notice is on screen)" : ""}`);
  if (process.env.ORV_E2E_VERBOSE) for (const t of trace.long) log(`long task ${t.wall} ms wall, ${t.cpu} ms CPU: ${t.inner.join("; ")}`);
  if (trace.maxCpu > LONG_TASK_CPU_MS) fail(`a main-thread task took ${trace.maxCpu} ms of page CPU during 10 MB of terminal output`);
  if (trace.maxGc > LONG_GC_CPU_MS) fail(`a major collection took ${trace.maxGc} ms of CPU during 10 MB of terminal output`);
  // Wall time is held only on a machine with cores to spare: this step is
  // short, and one wait for a core (a task of 300 ms wall with 2 ms of CPU
  // was seen at 88% pressure) is the machine's, not the page's.
  const wallLimit = LONG_TASK_WALL_MS || (busy !== null && busy < QUIET_PRESSURE ? 50 : 0);
  const longest = Math.max(0, ...trace.long.map((t) => t.wall - t.gcWall));
  if (wallLimit && longest > wallLimit) fail(`a main-thread task of ${longest} ms during 10 MB of terminal output, over ${wallLimit} ms with ${pressureText}`);

  // Git, in the files tab above the diff: main is protected; a change on a
  // branch is shown and committed.
  await panel.getByRole("tab", { name: "Diff", exact: true }).click();
  const gitPanel = panel.getByTestId("git-tab");
  await page.locator('[data-testid="git-branch"]').filter({ hasText: "main" }).waitFor();
  await page.getByText("Protected branch (main/master): direct commit and push are blocked.").waitFor();
  await page.getByPlaceholder("Commit message").fill("Should not land");
  if (await page.getByRole("button", { name: "Commit", exact: true }).isEnabled()) fail("Commit is enabled on main");
  await shot(page, "19-git-protected");
  git("config", "user.name", "e2e");
  git("config", "user.email", "e2e@example.invalid");
  git("switch", "-q", "-c", "e2e-tools");
  fs.writeFileSync(path.join(projectDir, "cart.go"), "package shop\n\nfunc Total(cents []int) (t int) {\n\tfor _, c := range cents {\n\t\tt += c\n\t}\n\treturn\n}\n");
  fs.appendFileSync(path.join(projectDir, "go.mod"), "\ngo 1.21\n");
  await gitPanel.getByRole("button", { name: "Refresh" }).click();
  await page.locator('[data-testid="git-files"] [data-state="untracked"]').filter({ hasText: "cart.go" }).waitFor();
  await page.locator('[data-testid="git-files"] [data-state="unstaged"]').filter({ hasText: "go.mod" }).waitFor();
  await page.getByText("Protected branch (main/master): direct commit and push are blocked.").waitFor({ state: "detached" });
  // The git panel's refresh reads the diff below it again.
  await panel.locator('[data-testid="diff"][data-path="go.mod"]').waitFor();
  await shot(page, "20-git-changes");
  await page.getByPlaceholder("Commit message").fill("Add the cart total");
  const hash = git("rev-parse", "HEAD");
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  await page.locator('[data-testid="git-feedback"]').filter({ hasText: "Add the cart total" }).waitFor();
  const committed = git("log", "-1", "--format=%H %s");
  const feedback = await page.locator('[data-testid="git-feedback"]').textContent();
  if (!committed.endsWith(" Add the cart total") || committed.startsWith(hash)) fail(`the commit on the branch: ${committed}`);
  if (feedback !== `e2e-tools @ ${committed.slice(0, 7)} — Add the cart total`) fail(`commit feedback: ${feedback}`);
  if (git("status", "--porcelain") !== "") fail(`the tree is not clean after the commit: ${git("status", "--porcelain")}`);
  await page.getByText("Working tree clean").waitFor();
  await panel.getByText("No unstaged changes in the workspace.").waitFor();
  if (git("rev-parse", "main") === git("rev-parse", "HEAD")) fail("main moved");
  // A test run in the selected worktree (its absolute path): passed or
  // failed, it is the project's own result, never a refusal of the folder.
  await page.getByRole("button", { name: "Run Tests" }).click();
  const result = page.locator('[data-testid="test-result"]');
  await result.waitFor({ timeout: 60_000 });
  const testText = await result.textContent();
  if (/escapes|outside/i.test(testText)) fail(`test.run refused the worktree: ${testText}`);
  log(`git: test run ${(await result.getAttribute("data-passed")) === "1" ? "passed" : "failed"}: ${testText.slice(0, 120).replace(/\s+/g, " ")}`);
  await shot(page, "21-git-committed");
  git("switch", "-q", "main");
  log(`git: main refused; the change committed on e2e-tools as ${committed.slice(0, 7)}`);

  await page.setViewportSize({ width: 1440, height: 900 });
  await panel.evaluate((el) => (el.style.width = ""));
  const refused = await page.evaluate(() => window.__policyViolations);
  if (refused.length) fail(`the page's policy refused: ${refused.join("; ")}`);
}

async function main() {
  if (!fs.existsSync(path.join(dist, "index.html"))) fail("web/dist is missing: run npm run build");
  if (!fs.existsSync(orvBin)) fail(`orv binary missing at ${orvBin}`);
  if (!fs.existsSync(browserPath)) fail(`chromium missing at ${browserPath}`);
  fs.mkdirSync(shots, { recursive: true });
  // The run's files live in this checkout's build folder, where no other
  // program's clean-up of the shared temporary folder reaches them.
  const tmpRoot = path.join(repo, "build", "web-e2e-tmp");
  fs.mkdirSync(tmpRoot, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(tmpRoot, "run-"));
  cleanups.push(() => fs.rmSync(tmp, { recursive: true, force: true }));

  const env = { ...process.env, ORV_VAULT_KEY: randomBytes(32).toString("base64") };
  delete env.LOCAL_TOKEN;
  const tools = fakeTools(tmp);
  const projectDir = path.join(tmp, "shop");
  gitRepo(projectDir);
  const home = path.join(tmp, "home");
  initHome(home, env, projectDir);
  const shell = new StandInShell(home, env, tools.bin);
  const node = await shell.start();
  const project = await rpc(node.addr, node.token, "workspace.projects.add", {
    name: "shop", root_path: projectDir, default_branch: "main",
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
  // Each page talks to its own stand-in shell.
  const shells = new Map();
  await ctx.exposeBinding("__orvShellInvoke", async ({ page }, cmd, args) => {
    const sh = shells.get(page);
    if (!sh) return { __error: "no shell for this page" };
    return JSON.parse(JSON.stringify(await sh.invoke(cmd, args)));
  });
  await ctx.addInitScript(() => {
    window.__ORV_DESKTOP__ = {
      invoke: async (cmd, args) => {
        const r = await window.__orvShellInvoke(cmd, args ?? {});
        if (r && typeof r === "object" && "__error" in r) throw r.__error;
        return r;
      },
      listen: async () => 1,
      unlisten: () => {},
    };
  });
  // What the page's policy refused, for the checks below.
  await ctx.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const pageErrors = [];
  const openPage = async (sh) => {
    const page = await ctx.newPage();
    page.setDefaultTimeout(STEP_MS);
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    // Restart asks first while runs are under way.
    page.on("dialog", (d) => void d.accept());
    shells.set(page, sh);
    await page.goto(pageURL);
    await page.waitForSelector('html[data-ready="1"]');
    return page;
  };
  const badge = (page) => page.locator('[data-testid="status-badge"]');
  const connected = async (page) => {
    await page.locator('[data-testid="status-badge"][data-stream="open"]').waitFor();
    const text = await badge(page).textContent();
    if (text !== "Node connected") fail(`status badge: ${text}`);
  };
  const send = async (page, text) => {
    await page.getByRole("tab", { name: "Chat" }).click();
    await page.getByPlaceholder("Instruct the active Bot or Bot Squad...").fill(text);
    await page.getByRole("button", { name: "Send to Bot" }).click();
  };

  // 1. Connect and list projects.
  const page = await openPage(shell);
  const [statusMs, listedMs] = await page.evaluate(() =>
    ["orv:status", "orv:sessions-listed"].map((n) => performance.getEntriesByName(n)[0].startTime),
  );
  await connected(page);
  const projects = await page.$$eval('[data-testid="project-select"] option', (o) => o.map((x) => x.textContent));
  if (!projects.includes("shop")) fail(`projects listed: ${projects}`);
  await shot(page, "01-board-empty");

  // 1a. The context panel against the node, opened with the header's
  // toggle: diff and line notes, a tunnel serving a page, the browser tab;
  // then the terminal and the git panel.
  await contextPanelSteps({ page, node: shell.node, projectDir, rpc, shot, log, fail, cleanups, stepMs: STEP_MS });
  await terminalAndGit(page, node, projectDir);
  if (process.env.ORV_E2E_ONLY === "context-panel") return;

  // 1b. Server profiles and pairing on the app server tab: a private server
  // is added and reaches the node's profile store; the pairing code drawn
  // is the node's signed offer for the chosen permissions, a device
  // redeems it and appears in the list, and revoking it reaches the node.
  await page.getByRole("tab", { name: "App Server" }).click();
  await page.getByRole("button", { name: "Save Private Server" }).click();
  await page.getByLabel("Profile name").fill("NAS");
  await page.getByLabel("Server URL").fill("http://192.168.1.20:8080/");
  await page.getByRole("button", { name: "Save Private Server" }).click();
  await page.getByText("Active Endpoint: NAS").waitFor();
  const nasBy = Date.now() + STEP_MS;
  let nas;
  while (!(nas = (await rpc(shell.node.addr, shell.node.token, "server.profile.list", {})).profiles?.find((p) => p.name === "NAS"))) {
    if (Date.now() > nasBy) fail("the node never got the private server");
    await new Promise((r) => setTimeout(r, 100));
  }
  if (nas.hub_url !== "http://192.168.1.20:8080") fail(`the node's private server: ${JSON.stringify(nas)}`);
  await page.getByLabel("pty").check();
  await page.locator('[data-testid="pairing-uri"]').filter({ hasText: "pty" }).waitFor();
  const pairUri = await page.locator('[data-testid="pairing-uri"]').textContent();
  const offered = new URLSearchParams(pairUri.slice(pairUri.indexOf("?") + 1));
  if (offered.get("perms") !== "workspace:read,pty,git:diff,tunnel,board:write" || offered.get("server_mode") !== "selfhost" ||
      offered.get("hub_url") !== "http://192.168.1.20:8080") {
    fail(`pairing offer ${pairUri}`);
  }
  await checkPairingQr(page, pairUri);
  await page.locator('[data-testid="pairing-uri"]').scrollIntoViewIfNeeded();
  await shot(page, "01b-pairing-code");
  const device = await rpc(shell.node.addr, shell.node.token, "pair.redeem", { uri: pairUri, ...redeemSignature(pairUri) });
  const row = page.locator(`[data-device="${device.id}"]`);
  await row.waitFor();
  await row.scrollIntoViewIfNeeded();
  await shot(page, "01c-paired-device");
  await row.getByRole("button", { name: /^Revoke/ }).click();
  await row.waitFor({ state: "detached" });
  const listed = await rpc(shell.node.addr, shell.node.token, "pair.list", {});
  if (!listed.find((d) => d.id === device.id)?.revoked) fail(`the node did not revoke ${device.id}: ${JSON.stringify(listed)}`);
  await page.getByRole("button", { name: "Remove NAS" }).click();
  await page.getByText("Active Endpoint: Orv Cloud").waitFor();
  const removeBy = Date.now() + STEP_MS;
  while ((await rpc(shell.node.addr, shell.node.token, "server.profile.list", {})).profiles?.some((p) => p.name === "NAS")) {
    if (Date.now() > removeBy) fail("the node kept the removed private server");
    await new Promise((r) => setTimeout(r, 100));
  }
  log(`pairing: offer drawn as its QR code, device ${device.id.slice(0, 8)} paired, listed and revoked; private server added and removed`);
  // An account slot added from a preset shows its quota windows and
  // status; the node's own accounts load without an error.
  const pool = page.getByTestId("planning-pool");
  await pool.getByLabel("Preset").selectOption("codex_pro");
  await pool.getByLabel("Account label").fill("e2e codex");
  await pool.getByRole("button", { name: "Add Slot" }).click();
  const slotCard = pool.locator("li").filter({ hasText: "Codex · e2e codex" });
  await slotCard.getByText("Healthy").waitFor();
  const windows = await slotCard.locator("[data-quota]").allTextContents();
  if (windows.length !== 2 || !windows[0].startsWith("5h Window100%Resets in 5h") || !windows[1].startsWith("Weekly100%Resets in 7d")) {
    fail(`the new slot's windows: ${JSON.stringify(windows)}`);
  }
  if (await page.getByText(/^account\.telemetry\.list:/).count()) fail("the node's accounts did not load");
  // The node scores the pool's peer slots beside its own accounts: it must
  // take the page's slot records as they are.
  const route = pool.getByTestId("node-route");
  const routeBy = Date.now() + STEP_MS;
  while ((await route.getAttribute("data-state")) === "waiting") {
    if (Date.now() > routeBy) fail("the node's route recommendation never came");
    await new Promise((r) => setTimeout(r, 100));
  }
  if ((await route.getAttribute("data-state")) !== "ready") fail(`the node's route recommendation: ${await route.textContent()}`);
  await slotCard.scrollIntoViewIfNeeded();
  await shot(page, "01d-account-slot");

  // 1c. The computer-use tab: the session on its two tracks; a probe goes
  // to the shell and its refusal shows; approving a built-in step sends
  // nothing to the shell.
  await page.getByRole("tab", { name: "Computer Use" }).click();
  const cu = page.getByTestId("computer-use");
  await cu.getByText("execpolicy Approval Gate").waitFor();
  await cu.getByRole("button", { name: "Probe AX Tree" }).click();
  await page.getByTestId("cu-notice").filter({ hasText: "capture_accessibility_tree" }).waitFor();
  await cu.locator('[data-step="cu-step-2"]').getByRole("button", { name: "Approve Action" }).click();
  await page.getByTestId("cu-notice").filter({ hasText: "Built-in steps never send input" }).waitFor();
  await cu.getByRole("tab", { name: "Track B: Visual Replay" }).click();
  await page.getByTestId("cu-frame").filter({ hasText: "Frame #2 · 1280 ms" }).waitFor();
  const cuCommands = shell.commands.filter((c) => /computer|capture/.test(c));
  if (cuCommands.join() !== "capture_accessibility_tree") fail(`computer-use commands sent: ${cuCommands}`);
  await shot(page, "01e-computer-use");
  log("computer use: tab shown, probe refused by the stand-in shell, built-in step approved without a command");
  await page.getByRole("tab", { name: "Board" }).click();

  // 2. Dispatch a prompt and watch the streamed answer.
  await send(page, "Fix the cart total rounding");
  await page.getByText("Dispatched to Nimb-UI-Bot").first().waitFor();
  await page.getByText("The build folder is stale; I need to remove it before rebuilding.").waitFor();
  await page.locator('[data-kind="hitl_request"]').first().waitFor();
  await page.getByRole("button", { name: "Cancel Run" }).waitFor(); // the run waits for its approval
  // The prompt sits before the answer in the one transcript.
  const kinds = await page.$$eval('[data-testid="stream"] [data-kind]', (l) => l.map((x) => x.getAttribute("data-kind")));
  if (kinds[0] !== "prompt") fail(`transcript starts with ${kinds[0]}, not the prompt: ${kinds}`);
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
  const answered = await rpc(shell.node.addr, shell.node.token, "hitl.list", { status: "approved" });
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

  // 5. Restart the node in the middle of a run: the page reopens its stream
  // to the new node, and a run there streams into the chat and puts its
  // approval on the board.
  await page.getByRole("button", { name: "New Session" }).click();
  await send(page, "Clean the build again");
  await page.locator('[data-kind="hitl_request"]').first().waitFor();
  const oldPid = shell.node.child.pid;
  await page.getByRole("button", { name: "Restart Sidecar" }).first().click();
  const restartBy = Date.now() + STEP_MS;
  while (!shell.node || shell.node.child.pid === oldPid) {
    if (Date.now() > restartBy) fail("the node was not restarted");
    await new Promise((r) => setTimeout(r, 50));
  }
  const newPort = shell.node.addr.split(":")[1];
  await page.locator(`[data-testid="status-badge"][data-port="${newPort}"][data-stream="open"]`).waitFor();
  await connected(page);
  await page.getByRole("button", { name: "New Session" }).click();
  await send(page, "Once more on the new node");
  await page.getByRole("tab", { name: "Chat" }).click();
  const rows = page.locator('[data-testid="stream"] [data-kind="hitl_request"]');
  await rows.first().waitFor();
  await page.getByText("The build folder is stale; I need to remove it before rebuilding.").waitFor();
  await page.getByRole("tab", { name: "Board" }).click();
  await page.locator('[data-lane="waiting"] [data-card]').filter({ hasText: "Run `rm -rf build/`?" }).first().waitFor();
  await shot(page, "06-after-restart");
  log(`restart: node ${oldPid} -> ${shell.node.child.pid}; the new run streamed and its approval is on the board`);

  // 6. Kill the node: the page shows it offline with the reason, and
  // Restart brings it back.
  shell.node.child.kill("SIGKILL");
  await page.waitForFunction(() => document.querySelector('[data-testid="status-badge"]')?.textContent === "Node offline");
  const reason = await page.locator('[data-testid="offline-reason"]').textContent();
  if (!reason?.startsWith("orv sidecar process exited unexpectedly (signal: killed)")) fail(`offline reason: ${reason}`);
  await shot(page, "07-node-killed");
  await page.locator('[data-testid="offline-reason"] + button').click();
  await connected(page);
  log(`kill: page showed offline with "${reason}" and came back after Restart`);

  // 7. A long run: every event reaches the page without a main-thread task
  // over 50 ms (the browser reports only longer ones as long tasks).
  const longFile = path.join(tmp, "long.jsonl");
  longStream(longFile, LONG_EVENTS);
  tools.use(longFile);
  await page.getByRole("button", { name: "New Session" }).click();
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longTasks.push(Math.round(e.duration));
    }).observe({ type: "longtask" });
  });
  // A trace of the run gives each main-thread task's CPU time beside its
  // wall time.
  const tracing = await ctx.newCDPSession(page);
  await tracing.send("Tracing.start", { categories: TRACE_CATEGORIES, transferMode: "ReturnAsStream" });
  const pressure = cpuPressure();
  const t0 = Date.now();
  await send(page, "A long run");
  // Polled slowly from here: a locator's wait would query the page on
  // every frame, which is main-thread work of the test, not of the page.
  const longBy = Date.now() + 300_000;
  while (!(await page.evaluate(() => document.querySelector('[data-testid="stream"] [data-kind="done"]') !== null))) {
    if (Date.now() > longBy) fail("the long run did not finish in 300 s");
    await new Promise((r) => setTimeout(r, 500));
  }
  const longMs = Date.now() - t0;
  // Tabs still answer at once.
  const c0 = Date.now();
  await page.getByRole("tab", { name: "Board" }).click();
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByText("Long run finished.").waitFor();
  const clickMs = Date.now() - c0;
  const busy = pressure();
  const trace = await traceTasks(tracing);
  await tracing.detach();
  const shown = Number(await page.locator('[data-testid="stream"]').getAttribute("data-count"));
  const domNodes = await page.evaluate(() => document.getElementsByTagName("*").length);
  const longTasks = await page.evaluate(() => window.__longTasks);
  await shot(page, "08-long-run");
  const pressureText = busy === null ? "CPU pressure unknown" : `CPU pressure ${(busy * 100).toFixed(0)}%`;
  log(`long run: ${shown} rows for ${LONG_EVENTS} events in ${(longMs / 1000).toFixed(1)} s, ${domNodes} DOM nodes, tab round trip ${clickMs} ms`);
  log(`long run: ${trace.count} main-thread tasks, the longest ${trace.maxCpu} ms page CPU besides collection, the longest major collection ${trace.maxGc} ms CPU; tasks over 50 ms wall/CPU/collection/other ${JSON.stringify(trace.long.map((t) => `${t.wall}/${t.cpu}/${t.gc}/${t.other}`))}; ${pressureText}`);
  if (process.env.ORV_E2E_VERBOSE) for (const t of trace.long) log(`long task ${t.wall} ms wall, ${t.cpu} ms CPU: ${t.inner.join("; ")}`);
  if (shown < LONG_EVENTS) fail(`the transcript shows ${shown} of ${LONG_EVENTS} events`);
  if (trace.maxCpu > LONG_TASK_CPU_MS) {
    fail(`a main-thread task took ${trace.maxCpu} ms of page CPU during the long run (${JSON.stringify(trace.long)})`);
  }
  if (trace.maxGc > LONG_GC_CPU_MS) {
    fail(`a major collection took ${trace.maxGc} ms of CPU during the long run (${JSON.stringify(trace.long)})`);
  }
  const wallLimit = LONG_TASK_WALL_MS || (busy !== null && busy < QUIET_PRESSURE ? 50 : 1000);
  // The trace's tasks, each less its major collection (the observer's long
  // tasks are the same tasks, seen without what ran inside them).
  const longest = Math.max(0, ...trace.long.map((t) => t.wall - t.gcWall));
  if (longest > wallLimit) {
    fail(`a main-thread task of ${longest} ms during the long run, over ${wallLimit} ms with ${pressureText} (tasks over 50 ms: ${longTasks.join(", ")})`);
  }
  if (domNodes > 3000) fail(`${domNodes} DOM nodes after the long run`);
  tools.use(path.join(fixtures, "claude", "approval.jsonl"));

  // 8. A wrong token: the node's refusal reaches the page as such.
  const badShell = Object.assign(Object.create(Object.getPrototypeOf(shell)), shell, { badToken: true });
  Object.defineProperty(badShell, "node", { get: () => shell.node });
  const bad = await openPage(badShell);
  await bad.getByText(/Sidecar RPC HTTP 401/).first().waitFor();
  await shot(bad, "09-bad-token");
  await bad.close();

  // 9. A fresh home, as `orv init` leaves it: the lists load, a project is
  // added from the window, and a prompt is dispatched to it.
  const freshHome = path.join(tmp, "fresh-home");
  initHome(freshHome, env, null);
  const freshProject = path.join(tmp, "fresh-project");
  gitRepo(freshProject);
  const freshShell = new StandInShell(freshHome, env, tools.bin);
  await freshShell.start();
  const fresh = await openPage(freshShell);
  await connected(fresh);
  await fresh.locator('[data-testid="first-run"]').waitFor();
  const errorsShown = await fresh.locator('[role="alert"]').allTextContents();
  if (errorsShown.length) fail(`a fresh home shows errors: ${errorsShown.join("; ")}`);
  await fresh.locator('[data-testid="first-run"] button').click();
  await fresh.locator('[data-testid="add-project"] input').fill(freshProject);
  await fresh.locator('[data-testid="add-project"] button[type="submit"]').click();
  await fresh.getByText("Project added: fresh-project").waitFor();
  const freshProjects = await fresh.$$eval('[data-testid="project-select"] option', (o) => o.map((x) => x.textContent));
  if (!freshProjects.includes("fresh-project")) fail(`fresh projects: ${freshProjects}`);
  await send(fresh, "First prompt on a fresh home");
  await fresh.getByText("Dispatched to Nimb-UI-Bot").first().waitFor();
  await fresh.getByText("The build folder is stale; I need to remove it before rebuilding.").waitFor();
  await shot(fresh, "10-fresh-home");
  await freshShell.stop();

  // 10. Languages and themes: each switch changes the visible texts and the
  // document's language; the dark theme changes the background; both
  // survive a reload.
  const look = await openPage(shell);
  await connected(look);
  const shellBackground = () => look.evaluate(() => getComputedStyle(document.querySelector(".orv-desktop-shell")).backgroundColor);
  const lightBackground = await shellBackground();
  await shot(look, "11-workbench-light");
  for (const [code, stop, tab] of [["de", "Not-Aus", "Tafel"], ["ja", "緊急停止", "ボード"], ["ru", "Аварийная остановка", "Доска"]]) {
    await look.locator('[data-testid="language-select"]').selectOption(code);
    await look.getByRole("button", { name: stop }).waitFor();
    await look.getByRole("tab", { name: tab }).waitFor();
    const lang = await look.evaluate(() => document.documentElement.lang);
    if (lang !== code) fail(`document language ${lang} after choosing ${code}`);
    if (await look.getByRole("button", { name: "Emergency Stop" }).count()) fail(`English left after choosing ${code}`);
  }
  await look.locator('[data-testid="theme-toggle"]').click();
  const darkBackground = await shellBackground();
  if (darkBackground !== "rgb(9, 10, 15)" || darkBackground === lightBackground) fail(`dark background ${darkBackground} (light ${lightBackground})`);
  await look.reload();
  await look.waitForSelector('html[data-ready="1"]');
  await look.getByRole("button", { name: "Аварийная остановка" }).waitFor();
  const after = await look.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.theme]);
  if (after.join() !== "ru,dark") fail(`after a reload: ${after}`);
  if ((await shellBackground()) !== darkBackground) fail("the dark background did not survive a reload");
  await shot(look, "12-workbench-dark");
  await look.locator('[data-testid="language-select"]').selectOption("en");
  await look.locator('[data-testid="theme-toggle"]').click();
  await look.close();
  log(`languages de, ja, ru and the dark theme shown and kept across a reload (background ${lightBackground} -> ${darkBackground})`);

  if (pageErrors.length) fail(`page errors: ${pageErrors.join("; ")}`);
  const size = bundleReport();
  log(`project ${project.id}; approval ${itemId} answered`);
  log(`bundle ${(size.raw / 1024).toFixed(1)} KiB (${(size.gz / 1024).toFixed(1)} KiB gzip)`);
  log(`page load to desktop status ${statusMs.toFixed(0)} ms, to first session list ${listedMs.toFixed(0)} ms`);
}

const started = Date.now();
// The whole run is bounded: a hang fails it, and the node is stopped.
const RUN_LIMIT_MS = 600_000;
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
