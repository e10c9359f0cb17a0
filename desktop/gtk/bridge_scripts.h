// The two scripts the shell injects into the main window's top frame on the
// app origin. The page's world gets `window.__ORV_DESKTOP__`, which talks to
// the shell only through DOM events carrying JSON text; a named script world
// of the shell's own holds the one script that can reach the shell's message
// handler. Page scripts and framed pages never see that handler.
#pragma once

#include <string_view>

namespace orv::desktop::gtk {

// The shell's script world and its message handler.
inline constexpr const char* kBridgeWorld = "orv-bridge";
inline constexpr const char* kBridgeHandler = "orvDesktop";

// Runs in the page's world. invoke resolves with the command's result or
// rejects with the shell's plain error text; listen resolves to an id that
// unlisten takes back.
inline constexpr std::string_view kPageBridgeScript = R"JS((() => {
  if (window.__ORV_DESKTOP__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  document.addEventListener("orv-desktop:reply", (e) => {
    let m;
    try { m = JSON.parse(String(e.detail)); } catch { return; }
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.result); else p.reject(String(m.error));
    } else if (m.kind === "event") {
      for (const l of [...listeners.values()]) {
        if (l.event !== m.event) continue;
        try { l.handler(m.payload); } catch (err) { console.error(err); }
      }
    }
  });
  const bridge = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        const detail = JSON.stringify({ id, command: String(command), args: args ?? {} });
        document.dispatchEvent(new CustomEvent("orv-desktop:request", { detail }));
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  Object.defineProperty(window, "__ORV_DESKTOP__", { value: Object.freeze(bridge), enumerable: false, configurable: false, writable: false });
})();
)JS";

// Runs in the shell's world. Passes requests to the handler and hands the
// handler's replies and the shell's events back to the page as JSON text.
inline constexpr std::string_view kWorldBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.orvDesktop;
  const deliver = (text) => document.dispatchEvent(new CustomEvent("orv-desktop:reply", { detail: text }));
  window.__orvBridgeDeliver = deliver;
  document.addEventListener("orv-desktop:request", (e) => {
    let req;
    try { req = JSON.parse(String(e.detail)); } catch { return; }
    if (typeof req !== "object" || req === null || typeof req.id !== "number") return;
    const fail = (error) => deliver(JSON.stringify({ kind: "reply", id: req.id, ok: false, error }));
    let text;
    try { text = JSON.stringify({ command: req.command, args: req.args }); } catch (err) { fail(String(err)); return; }
    handler.postMessage(text).then(
      (reply) => {
        let r;
        try { r = JSON.parse(String(reply)); } catch { fail("malformed reply from the desktop shell"); return; }
        deliver(JSON.stringify({ kind: "reply", id: req.id, ok: r.ok === true, result: r.result, error: r.error }));
      },
      (err) => fail(String(err && err.message ? err.message : err)),
    );
  });
})();
)JS";

}  // namespace orv::desktop::gtk
