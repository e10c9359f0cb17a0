// The context panel's state: whether it is shown, its active tab, the
// preview address the tabs share, and the browser tab's preview window and
// inspector. Every change is a named action of one reducer, so the panel
// keeps its state while it is hidden and each rule is testable alone.

import type { TextKey } from "../i18n";
import type { Theme } from "../i18n/languages";
import { type InspectedElement, SAMPLES, findSample, presetRecord, recordFromCapture } from "./inspect";
import type { OpenTunnel } from "./ports";
import { DEFAULT_PREVIEW_URL } from "./preview";

export type ContextTab = "browser" | "terminal" | "files" | "tunnels";

export const CONTEXT_TABS: readonly { id: ContextTab; label: TextKey; short: TextKey }[] = [
  { id: "browser", label: "context.tabs.browser", short: "extra.contextTabShort.browser" },
  { id: "terminal", label: "context.tabs.terminal", short: "extra.contextTabShort.terminal" },
  { id: "files", label: "context.tabs.files", short: "extra.contextTabShort.files" },
  { id: "tunnels", label: "context.tabs.tunnels", short: "extra.contextTabShort.tunnels" },
];

// What the inspector shows: a sample in its preset form (derived again for
// each theme), or a record read from this page or captured by the shell.
export type Shown = { kind: "sample"; id: string } | { kind: "record"; record: InspectedElement };

export interface PanelState {
  open: boolean;
  tab: ContextTab;
  previewUrl: string;
  windowOpen: boolean;
  designMode: boolean;
  shown: Shown;
  // Tunnels opened from the tunnels tab, by port; kept while the panel or
  // the tab is hidden, so each can still be closed through the node.
  tunnels: Record<number, OpenTunnel>;
}

export const INITIAL_PANEL: PanelState = {
  open: true,
  tab: "browser",
  previewUrl: DEFAULT_PREVIEW_URL,
  windowOpen: false,
  designMode: true,
  shown: { kind: "sample", id: SAMPLES[0].id },
  tunnels: {},
};

export type PanelAction =
  | { type: "toggle" }
  // The workbench's mode switch: "code" opens the panel.
  | { type: "mode"; mode: "workspace" | "code" }
  | { type: "tab"; tab: ContextTab }
  | { type: "previewUrl"; url: string }
  // A tunnel or port shown in the browser tab.
  | { type: "openInBrowser"; url: string }
  | { type: "windowOpen"; open: boolean }
  | { type: "designMode"; on: boolean }
  // A sample clicked on the canvas (its record read from the page, or null
  // when that failed: the sample's own record then).
  | { type: "sampleClicked"; id: string; record: InspectedElement | null }
  | { type: "captured"; payload: unknown }
  | { type: "theme" }
  | { type: "tunnelOpened"; port: number; tunnel: OpenTunnel }
  | { type: "tunnelClosed"; port: number };

export function panelReducer(s: PanelState, a: PanelAction): PanelState {
  switch (a.type) {
    case "toggle":
      return { ...s, open: !s.open };
    case "mode":
      return a.mode === "code" && !s.open ? { ...s, open: true } : s;
    case "tab":
      return { ...s, tab: a.tab };
    case "previewUrl":
      return { ...s, previewUrl: a.url };
    case "openInBrowser":
      return { ...s, previewUrl: a.url, tab: "browser", open: true };
    case "windowOpen":
      return { ...s, windowOpen: a.open };
    case "designMode":
      return { ...s, designMode: a.on };
    case "sampleClicked":
      if (!s.designMode || !findSample(a.id)) return s;
      return { ...s, shown: a.record ? { kind: "record", record: a.record } : { kind: "sample", id: a.id } };
    case "captured":
      return { ...s, designMode: true, shown: { kind: "record", record: recordFromCapture(a.payload) } };
    case "theme":
      // A record read from the page follows the theme as its sample's
      // preset; one captured by the shell stays as it came.
      if (s.shown.kind === "record" && s.shown.record.source === "dom_computed" && findSample(s.shown.record.id)) {
        return { ...s, shown: { kind: "sample", id: s.shown.record.id } };
      }
      return s;
    case "tunnelOpened":
      return { ...s, tunnels: { ...s.tunnels, [a.port]: a.tunnel } };
    case "tunnelClosed": {
      if (!(a.port in s.tunnels)) return s;
      const rest = { ...s.tunnels };
      delete rest[a.port];
      return { ...s, tunnels: rest };
    }
  }
}

export function shownRecord(s: PanelState, theme: Theme): InspectedElement {
  if (s.shown.kind === "record") return s.shown.record;
  return presetRecord(findSample(s.shown.id) ?? SAMPLES[0], theme);
}
