// Shows whether the shell's node child is up, through the shell's bridge.
const out = document.getElementById("node-status");
const bridge = window.__ORV_DESKTOP__;
if (!bridge) {
  out.textContent = "no desktop shell";
} else {
  bridge.invoke("get_sidecar_connection").then(
    (c) => (out.textContent = c.running ? `running on ${c.addr}` : `not running (${c.last_error ?? "stopped"})`),
    (e) => (out.textContent = `error: ${e}`),
  );
}
