import { describe, expect, it } from "vitest";
import { SAMPLES, presetRecord } from "./inspect";
import { INITIAL_PANEL, type PanelAction, type PanelState, panelReducer, shownRecord } from "./panel";

const run = (actions: PanelAction[], from: PanelState = INITIAL_PANEL) => actions.reduce(panelReducer, from);
const capture = { id: "quib-9", tag_name: "nav", label: "Menu", nimb_mapping: { package_name: "@evil/x" } };

describe("context panel state", () => {
  it("starts open on the browser tab with the default preview and design mode on", () => {
    expect(INITIAL_PANEL).toMatchObject({ open: true, tab: "browser", previewUrl: "http://127.0.0.1:4173", windowOpen: false, designMode: true });
  });

  it.each<[string, PanelAction[], Partial<PanelState>]>([
    ["the header toggle hides and shows it", [{ type: "toggle" }], { open: false }],
    ["twice is back", [{ type: "toggle" }, { type: "toggle" }], { open: true }],
    ["switching to code opens a hidden panel", [{ type: "toggle" }, { type: "mode", mode: "code" }], { open: true }],
    ["switching to workspace leaves it hidden", [{ type: "toggle" }, { type: "mode", mode: "workspace" }], { open: false }],
    ["a tab", [{ type: "tab", tab: "files" }], { tab: "files" }],
    [
      "a tunnel shown in the browser sets the preview and the tab, and opens the panel",
      [{ type: "tab", tab: "tunnels" }, { type: "toggle" }, { type: "openInBrowser", url: "http://127.0.0.1:9000" }],
      { tab: "browser", previewUrl: "http://127.0.0.1:9000", open: true },
    ],
  ])("%s", (_n, actions, want) => {
    expect(run(actions)).toMatchObject(want);
  });

  it("shows a capture from the shell, switches design mode on, and keeps it across theme changes", () => {
    const s = run([{ type: "designMode", on: false }, { type: "captured", payload: capture }, { type: "theme" }]);
    expect(s.designMode).toBe(true);
    const r = shownRecord(s, "dark");
    expect(r).toMatchObject({ id: "quib-9", tagName: "nav", label: "Menu", source: "shell_webview" });
    expect(r.nimbMapping.packageName).toBe("@nimb/ui");
  });

  it("takes a clicked sample only in design mode, and falls back to its preset when reading failed", () => {
    const read = { ...presetRecord(SAMPLES[1], "light"), source: "dom_computed" as const };
    expect(run([{ type: "designMode", on: false }, { type: "sampleClicked", id: SAMPLES[1].id, record: read }]).shown).toEqual(INITIAL_PANEL.shown);
    const s = run([{ type: "sampleClicked", id: SAMPLES[1].id, record: read }]);
    expect(shownRecord(s, "light").source).toBe("dom_computed");
    expect(run([{ type: "sampleClicked", id: SAMPLES[2].id, record: null }]).shown).toEqual({ kind: "sample", id: SAMPLES[2].id });
    expect(run([{ type: "sampleClicked", id: "not-a-sample", record: read }]).shown).toEqual(INITIAL_PANEL.shown);
    // A theme change derives the sample again for the new theme.
    const themed = panelReducer(s, { type: "theme" });
    expect(shownRecord(themed, "dark")).toEqual(presetRecord(SAMPLES[1], "dark"));
  });

  it("shows the first sample's preset in the current theme at start", () => {
    expect(shownRecord(INITIAL_PANEL, "light")).toEqual(presetRecord(SAMPLES[0], "light"));
    expect(shownRecord(INITIAL_PANEL, "dark")).toEqual(presetRecord(SAMPLES[0], "dark"));
  });
});
