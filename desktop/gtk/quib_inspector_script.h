// The element inspector of the preview window: the script the shell injects
// at the start of every document of the preview's top frame, in a script
// world of its own. The page's scripts share the DOM with it but not its
// globals: they cannot call its switch, replace it, or reach the message
// handler through which it hands a captured element to the shell (that
// handler exists in the inspector's world only). Only clicks the user made
// (trusted events) are captured.
#pragma once

#include <string>
#include <string_view>

namespace orv::desktop::gtk {

// Builds the JavaScript that outlines the element under the pointer and turns a click on it into a
// capture URL. QuibInspectorScript wraps the function text in a call that passes the starting
// mode, and the shell adds the result to the preview's content manager. In the document, a mouse
// move places the overlay. A click is kept from the page, and a record of the element's colours,
// spacing and type goes out as base64url JSON in an orv-quib URL. Both listeners read one shared
// flag, active, so the mode can change without reinstalling them. The shell decodes the URL later,
// in an idle callback.
inline constexpr const char* kQuibWorld = "orv-quib-inspector";
// The name is written out again inside the script body as
// window.webkit.messageHandlers.orvQuibCapture, while the shell uses this constant for both the
// registration and the signal detail. The two spellings must change together. If they differ, the
// script finds no handler: a click in inspect mode is still kept from the page, but nothing is
// posted and no error appears. The handler must also be registered in the world named above, since
// the script looks it up there.
inline constexpr const char* kQuibHandler = "orvQuibCapture";

// The body; the text is completed by QuibInspectorScript with the mode a new
// document starts in.
inline constexpr std::string_view kQuibInspectorBody = R"JS((startActive) => {
  if (window.__orvQuibInstalled) return;
  window.__orvQuibInstalled = true;
  const handler = window.webkit && window.webkit.messageHandlers ? window.webkit.messageHandlers.orvQuibCapture : null;
  let active = Boolean(startActive);
  let overlay = null;

  // Cuts on code points, so a surrogate pair is never split.
  const cut = (s, n) => Array.from(String(s)).slice(0, n).join("");

  const ensureOverlay = () => {
    if (overlay && overlay.isConnected) return overlay;
    overlay = document.createElement("div");
    overlay.setAttribute("data-orv-quib-overlay", "1");
    const s = overlay.style;
    s.position = "fixed";
    s.pointerEvents = "none";
    s.zIndex = "2147483647";
    s.border = "2px solid #4f46e5";
    s.background = "rgba(79, 70, 229, 0.12)";
    s.borderRadius = "6px";
    s.transition = "all 60ms ease";
    s.display = "none";
    (document.documentElement || document).appendChild(overlay);
    return overlay;
  };
  const hide = () => { if (overlay) overlay.style.display = "none"; };
  window.__orvQuibSetActive = (on) => {
    active = Boolean(on);
    if (!active) hide();
  };

  const isTarget = (t) => t instanceof Element && t !== overlay && typeof t.getBoundingClientRect === "function";

  // ---- colours ----
  const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
  const num = (s) => {
    const t = String(s).trim();
    return t.endsWith("%") ? parseFloat(t) / 100 : parseFloat(t);
  };
  const toLinear = (c) => (c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4));
  const fromLinear = (c) => (c <= 0.0031308 ? 12.92 * c : 1.055 * Math.pow(c, 1 / 2.4) - 0.055);
  const oklchToRgb = (L, C, H) => {
    const h = (H * Math.PI) / 180;
    const a = C * Math.cos(h), b = C * Math.sin(h);
    const l = Math.pow(L + 0.3963377774 * a + 0.2158037573 * b, 3);
    const m = Math.pow(L - 0.1055613458 * a - 0.0638541728 * b, 3);
    const s = Math.pow(L - 0.0894841775 * a - 1.291485548 * b, 3);
    const rgb = [
      4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
      -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
      -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
    ];
    return rgb.map((c) => Math.round(clamp(fromLinear(c), 0, 1) * 255));
  };
  const parseColour = (text) => {
    const s = String(text || "").trim().toLowerCase();
    if (s === "" || s === "transparent") return [255, 255, 255, 0];
    const n = "([-+]?[0-9.]+(?:e[-+]?[0-9]+)?%?)";
    let m = s.match(new RegExp("^oklch\\(\\s*" + n + "\\s+" + n + "\\s+" + n + "(?:deg)?\\s*(?:/\\s*" + n + "\\s*)?\\)$"));
    if (m) {
      const [r, g, b] = oklchToRgb(num(m[1]), parseFloat(m[2]), parseFloat(m[3]));
      return [r, g, b, m[4] === undefined ? 1 : num(m[4])];
    }
    m = s.match(new RegExp("^rgba?\\(\\s*" + n + "[\\s,]+" + n + "[\\s,]+" + n + "(?:\\s*[,/]\\s*" + n + ")?\\s*\\)$"));
    if (m) return [parseFloat(m[1]), parseFloat(m[2]), parseFloat(m[3]), m[4] === undefined ? 1 : num(m[4])];
    return [15, 23, 42, 1];
  };
  const channel = (c) => clamp(Math.round(c), 0, 255);
  const oklchText = (c) => {
    const [r, g, b] = c.slice(0, 3).map((x) => toLinear(channel(x) / 255));
    const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    const L = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s;
    const A = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s;
    const B = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s;
    const C = Math.sqrt(A * A + B * B);
    let H = 0;
    if (C >= 0.0001) {
      H = (Math.atan2(B, A) * 180) / Math.PI;
      if (H < 0) H += 360;
    }
    return "oklch(" + L.toFixed(3) + " " + C.toFixed(3) + " " + H.toFixed(1) + ")";
  };
  const hexText = (c) =>
    "#" + c.slice(0, 3).map((x) => channel(x).toString(16).toUpperCase().padStart(2, "0")).join("");
  const luminance = (c) => {
    const lin = (x) => {
      const v = channel(x) / 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const contrastText = (fg, bg) => {
    const a = luminance(fg), b = luminance(bg);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const badge = ratio >= 7 ? "WCAG AAA" : ratio >= 4.5 ? "WCAG AA" : "Review AA";
    return ratio.toFixed(2) + ":1 (" + badge + ")";
  };

  // ---- utility classes and the component ----
  const padToken = (prefix, value) => {
    const n = Math.round(parseFloat(value) / 4);
    return n > 0 ? prefix + n : prefix + "0";
  };
  const radiusToken = (value) => {
    const r = parseFloat(value) || 0;
    if (r >= 999) return "rounded-full";
    if (r >= 16) return "rounded-2xl";
    if (r >= 12) return "rounded-xl";
    if (r >= 8) return "rounded-lg";
    if (r >= 4) return "rounded-md";
    return "rounded-none";
  };
  const sizeToken = (value) => {
    let px = parseFloat(value);
    if (!(px > 0)) px = 14;
    if (px <= 12) return "text-xs";
    if (px <= 14) return "text-sm";
    if (px <= 16) return "text-base";
    if (px <= 18) return "text-lg";
    if (px <= 20) return "text-xl";
    return "text-2xl";
  };
  const weightToken = (value) => {
    const w = Number(value);
    return w >= 700 ? "font-bold" : w >= 600 ? "font-semibold" : "font-medium";
  };
  const component = (tag, role) => {
    if (tag === "button" || role === "button") return ["Button", '<Button variant="primary" size="md">'];
    if (role === "status" || tag === "span") return ["StatusBadge", '<StatusBadge status="running" />'];
    if (role === "alert" || tag === "aside") return ["SwipeActionCard", '<SwipeActionCard status="waiting" />'];
    if (tag === "input" || tag === "textarea") return ["Input", '<Input size="md" />'];
    return ["Card", '<Card className="p-4 rounded-2xl">'];
  };

  const selectorOf = (t, tag) => {
    if (t.id) return tag + "#" + cut(t.id, 40);
    const quib = t.getAttribute("data-quib");
    if (quib) return tag + '[data-quib="' + cut(quib, 40) + '"]';
    if (typeof t.className === "string") {
      const classes = t.className.trim().split(/\s+/).filter(Boolean);
      if (classes.length > 0) return tag + "." + cut(classes.slice(0, 2).join("."), 64);
    }
    return tag;
  };

  const record = (t) => {
    const cs = getComputedStyle(t);
    const r = t.getBoundingClientRect();
    const tag = (t.tagName || "div").toLowerCase();
    const roleAttr = t.getAttribute("role");
    const role = roleAttr !== null ? roleAttr : tag;
    const bg = parseColour(cs.backgroundColor);
    const fg = parseColour(cs.color);
    const border = parseColour(cs.borderTopColor || cs.borderColor);
    const accent = parseColour(cs.outlineColor || cs.color);
    const [name, props] = component(tag, role);
    const layout = cs.display === "inline-flex" ? "inline-flex" : cs.display === "flex" ? "flex" : "block";
    return {
      id: "quib-" + Date.now(),
      tag_name: tag,
      selector: selectorOf(t, tag),
      label: cut((t.textContent || "").trim(), 48) || tag,
      role,
      preview_url: String(location.href),
      oklch: { background: oklchText(bg), foreground: oklchText(fg), border: oklchText(border), accent: oklchText(accent) },
      hex_preview: { background: hexText(bg), foreground: hexText(fg), accent: hexText(accent) },
      tailwind_classes: [layout, padToken("px-", cs.paddingLeft), padToken("py-", cs.paddingTop),
        radiusToken(cs.borderRadius), sizeToken(cs.fontSize), weightToken(cs.fontWeight)],
      typography: {
        font_family: cut(cs.fontFamily, 80) || "system-ui",
        font_size: cs.fontSize || "14px",
        font_weight: cs.fontWeight || "500",
        line_height: cs.lineHeight || "20px",
        letter_spacing: cs.letterSpacing || "0em",
      },
      spacing: {
        padding: cs.padding || "0px",
        gap: cs.gap || "0px",
        radius: cs.borderRadius || "0px",
        dimensions: Math.round(r.width) + " \u00d7 " + Math.round(r.height) + " px",
      },
      nimb_mapping: { package_name: "@nimb/ui", component: name, props_hint: props },
      contrast_ratio: contrastText(fg, bg),
      rect: { x: Math.round(r.left), y: Math.round(r.top), width: Math.max(0, Math.round(r.width)),
        height: Math.max(0, Math.round(r.height)) },
    };
  };

  const base64url = (text) => {
    const bytes = new TextEncoder().encode(text);
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  };

  window.addEventListener("mousemove", (e) => {
    if (!active || !e.isTrusted || !isTarget(e.target)) return;
    const r = e.target.getBoundingClientRect();
    const o = ensureOverlay();
    o.style.left = r.left + "px";
    o.style.top = r.top + "px";
    o.style.width = r.width + "px";
    o.style.height = r.height + "px";
    o.style.display = "block";
  }, true);

  window.addEventListener("click", (e) => {
    if (!active || !e.isTrusted || !isTarget(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    let url;
    try {
      url = "orv-quib://capture?d=" + base64url(JSON.stringify(record(e.target)));
    } catch (err) {
      return;
    }
    if (handler) handler.postMessage(url).catch(() => {});
  }, true);
})JS";

// The inspector's script, with the mode a new document starts in.
inline std::string QuibInspectorScript(bool start_active) {
  // The body is a bare arrow function, which JavaScript does not allow to be called directly by
  // putting arguments after it. The parenthesis opened here and closed two lines below makes it an
  // expression that can be called. With true the whole text reads ((startActive) => { ...
  // })(true); and it runs as soon as it is injected.
  std::string s = "(";
  // The body sets window.__orvQuibInstalled first and returns if it was already set, so running
  // this text again in the same document changes nothing, not even the mode; there the mode
  // changes through window.__orvQuibSetActive. The overlay ignores pointer events, so moves and
  // clicks reach the element beneath it. Sample values from a record: a left padding of 18px gives
  // 18 / 4 = 4.5, rounded to px-5; black on white gives (1 + 0.05) / (0 + 0.05), shown as 21.00:1
  // (WCAG AAA). A transparent background is read as white.
  s += kQuibInspectorBody;
  // The mode enters the script as one of two fixed literals, so no outside text becomes part of
  // the source. With false both listeners are still installed, but each returns at its first
  // check, so clicks reach the page as usual. The overlay is created on the first tracked mouse
  // move, so a document that is never inspected gets no extra element.
  s += start_active ? ")(true);\n" : ")(false);\n";
  // The shell passes this text on through c_str(), so the body must not contain a NUL character,
  // which would cut the script short. The text fixes the mode for documents still to come, so each
  // mode change needs a newly built script. The shell removes the old script before adding the new
  // one: with both present, the first to run in a new document would set the installed flag and
  // the other would return at once, its mode ignored.
  return s;
}

}  // namespace orv::desktop::gtk
