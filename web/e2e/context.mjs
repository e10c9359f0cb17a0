// The context panel against the real node, opened and closed with the
// header's toggle: the files tab shows the workspace's diff with its old
// and new sides and saves a line note through git.annotate; the tunnels tab
// lists a test server's port, opens a tunnel to it through the node, and a
// device-side WebSocket attached to that tunnel gets the server's page; the
// browser tab refuses a private address.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";

// The page a test server on 127.0.0.1 serves, to be fetched through a tunnel.
const TUNNEL_PAGE = "<!doctype html><title>tunnelled</title><h1>Served through the orv tunnel</h1>";

async function testServer(cleanups) {
  const server = http.createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
    res.end(TUNNEL_PAGE);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  cleanups.push(() => new Promise((r) => server.close(r)));
  return server.address().port;
}

// h: { page, node: {addr, token}, projectDir, annotationsFile, rpc, shot, log, fail, cleanups, stepMs }
export async function contextPanelSteps(h) {
  const { page, fail, log } = h;
  const panel = page.getByTestId("context-panel");
  // The header's toggle closes the panel and opens it again.
  const toggle = page.getByRole("button", { name: "Toggle Context Panel" });
  if ((await toggle.getAttribute("aria-pressed")) === "true") {
    await toggle.click();
    await panel.waitFor({ state: "detached" });
  }
  await toggle.click();
  await panel.waitFor();
  if ((await toggle.getAttribute("aria-pressed")) !== "true") fail("the panel's toggle is not pressed with the panel open");

  // Files: a change in the workspace shows as a diff; a note on its new
  // line is saved for that file.
  const file = path.join(h.projectDir, "go.mod");
  const before = fs.readFileSync(file, "utf8");
  fs.writeFileSync(file, before + "\ngo 1.22\n");
  await panel.getByRole("tab", { name: "Diff", exact: true }).click();
  const filesTab = panel.getByTestId("files-tab");
  const diff = panel.getByTestId("diff");
  await diff.waitFor();
  if ((await diff.getAttribute("data-path")) !== "go.mod") fail(`diff of ${await diff.getAttribute("data-path")}`);
  await panel.getByTestId("file-tree").getByText("go.mod").waitFor();
  // The git panel above it counts the same change.
  await panel.getByTestId("git-files").locator('[data-state="unstaged"]').filter({ hasText: "go.mod" }).waitFor();
  const heads = await diff.locator("thead th").allTextContents();
  if (heads.join("|") !== "Old|New") fail(`diff sides ${heads}`);
  await diff.getByText("go 1.22").waitFor();
  await panel.getByRole("button", { name: "New 3" }).click();
  await panel.getByLabel("Note on the selected line...").fill("Pin the toolchain too?");
  await panel.getByRole("button", { name: "Attach Line Note" }).click();
  await panel.getByTestId("line-notes").getByText("Pin the toolchain too?").waitFor();
  // The node has the note: the next diff carries it.
  const notesBy = Date.now() + h.stepMs;
  for (;;) {
    const files = await h.rpc(h.node.addr, h.node.token, "git.diff", {});
    const notes = files?.find((f) => f.path === "go.mod")?.annotations ?? [];
    if (notes.some((n) => n.line === 3 && n.side === "new" && n.text === "Pin the toolchain too?")) break;
    if (Date.now() > notesBy) fail(`the node has no note on go.mod: ${JSON.stringify(files)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  await h.shot(page, "13-context-files-diff");
  // A reload of the tab shows the stored note again.
  await filesTab.getByRole("button", { name: "Refresh" }).click();
  await panel.getByTestId("line-notes").getByText("Pin the toolchain too?").waitFor();
  log("files: go.mod's diff shown with old and new sides; a line note saved through git.annotate and read back");

  // Tunnels: the test server's port is listed, a tunnel opens to it, and a
  // WebSocket attached to the tunnel (as a paired device would) gets its page.
  const port = await testServer(h.cleanups);
  await panel.getByRole("tab", { name: "Ports", exact: true }).click();
  const row = panel.locator(`[data-port="${port}"]`);
  await row.waitFor();
  await row.getByRole("button", { name: "Open Tunnel" }).click();
  await panel.locator(`[data-port="${port}"][data-tunnel-id]`).waitFor();
  const tunnelId = await row.getAttribute("data-tunnel-id");
  await h.shot(page, "14-context-tunnel-open");
  const [host, nodePort] = h.node.addr.split(":");
  const got = await page.evaluate(
    async ({ url, token }) => {
      const sub = "orv-token." + token.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
      const ws = new WebSocket(url, ["orv.v1", sub]);
      ws.binaryType = "arraybuffer";
      const chunks = [];
      return await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no answer through the tunnel")), 10_000);
        ws.onopen = () => ws.send(new TextEncoder().encode("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        ws.onmessage = (m) => chunks.push(new Uint8Array(m.data));
        ws.onerror = () => {};
        ws.onclose = () => {
          clearTimeout(timer);
          const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
          let o = 0;
          for (const c of chunks) {
            all.set(c, o);
            o += c.length;
          }
          resolve(new TextDecoder().decode(all));
        };
      });
    },
    { url: `ws://${host}:${nodePort}/v1/tunnel/${tunnelId}`, token: h.node.token },
  );
  if (!got.startsWith("HTTP/1.1 200") || !got.includes("Served through the orv tunnel")) fail(`through the tunnel: ${JSON.stringify(got.slice(0, 300))}`);
  // The connection ended, and with it the tunnel: Close shows it closed.
  await row.getByRole("button", { name: "Close Tunnel" }).click();
  await panel.locator(`[data-port="${port}"]:not([data-tunnel-id])`).waitFor();
  // A tunnel still open is closed through the node by its id.
  await row.getByRole("button", { name: "Open Tunnel" }).click();
  await panel.locator(`[data-port="${port}"][data-tunnel-id]`).waitFor();
  const second = await row.getAttribute("data-tunnel-id");
  if (second === tunnelId) fail("the second tunnel has the first one's id");
  await row.getByRole("button", { name: "Close Tunnel" }).click();
  await panel.locator(`[data-port="${port}"]:not([data-tunnel-id])`).waitFor();
  const errors = await panel.locator('[data-testid="tunnels-error"]').count();
  if (errors) fail(`tunnels tab error: ${await panel.getByTestId("tunnels-error").textContent()}`);
  log(`tunnels: port ${port} listed, tunnel ${tunnelId} served the test page over its WebSocket, closed; ${second} closed through the node`);

  // Open in Browser hands the address to the browser tab; a private address
  // is refused there before the shell hears of it.
  await row.getByRole("button", { name: "Open Tunnel" }).click();
  await row.getByRole("button", { name: "Open in Browser" }).click();
  const url = panel.getByLabel("Preview URL");
  if ((await url.inputValue()) !== `http://127.0.0.1:${port}`) fail(`preview URL ${await url.inputValue()}`);
  await url.fill("http://192.168.1.5/");
  await panel.getByRole("button", { name: "Open", exact: true }).click();
  await panel.getByText("Blocked unsafe URL scheme. Only http: and https: URLs are permitted.").waitFor();
  await panel.locator('[data-quib="status-pill"]').click();
  const inspector = panel.getByTestId("inspector");
  if ((await inspector.getAttribute("data-source")) !== "dom_computed" || (await inspector.getAttribute("data-element")) !== "status-pill") {
    fail(`inspector after a click: ${await inspector.getAttribute("data-source")} ${await inspector.getAttribute("data-element")}`);
  }
  await inspector.getByText("oklch(", { exact: false }).first().waitFor();
  await h.shot(page, "15-context-browser-inspector");
  await panel.getByRole("tab", { name: "Ports", exact: true }).click();
  await row.getByRole("button", { name: "Close Tunnel" }).click();
  await panel.locator(`[data-port="${port}"]:not([data-tunnel-id])`).waitFor();
  await panel.getByRole("tab", { name: "Quib", exact: true }).click();
  // The workspace as it was for the steps that follow.
  fs.writeFileSync(file, before);
  log("browser: a tunnel's address opened in the browser tab, a private address refused, a sample inspected from the page");
}
