import { describe, expect, it } from "vitest";
import { LANGUAGES } from "../i18n/languages";
import { englishKit, formatKit, isPackLanguage, kitMessagesFor, loadKitPack, mergeKitMessages } from "./kitMessages";
import { kitLookup } from "./lookup";
import zhCN from "./messages/zh-CN";

// Every text of a message tree with its dotted name.
function leaves(tree: object, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === "string" ? [[prefix + k, v]] : leaves(v as object, `${prefix}${k}.`)));
}
const english = new Map(leaves(englishKit));
const PACKS = LANGUAGES.map((l) => l.code).filter(isPackLanguage);
// Texts these languages write as English does.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  de: ["kanban.board", "status.online", "status.offline"],
  fr: ["common.notifications"],
  es: ["status.error"],
  pt: ["status.online", "status.offline"],
  it: ["status.online", "status.offline"],
};

describe("kit messages", () => {
  it("has the eleven groups, complete and translated in Simplified Chinese", () => {
    expect(Object.keys(englishKit)).toEqual(["common", "forms", "datePicker", "table", "auth", "status", "actions", "ai", "charts", "mobile", "kanban"]);
    const zh = new Map(leaves(kitMessagesFor("zh-CN")));
    expect([...zh.keys()]).toEqual([...english.keys()]);
    expect([...zh].filter(([k, v]) => v.trim() === "" || v === english.get(k))).toEqual([]);
    expect(kitMessagesFor("zh-CN")).toEqual(zhCN);
    expect(kitMessagesFor("en")).toBe(englishKit);
  });

  it.each(PACKS)("%s: the screens' kit texts are built in; the rest falls back to English until the pack comes", (code) => {
    const m = kitMessagesFor(code);
    expect(new Map(leaves(m)).size).toBe(english.size);
    const allowed = new Set(SAME_AS_ENGLISH[code] ?? []);
    const shown = ["common.close", "common.notifications", ...leaves(englishKit.kanban, "kanban.").map(([k]) => k)];
    const got = new Map(leaves(m));
    expect(shown.filter((k) => !allowed.has(k) && got.get(k) === english.get(k))).toEqual([]);
    expect(m.forms.required).toBe(englishKit.forms.required);
    expect(formatKit(m.kanban.laneCount, { count: 3 })).toMatch(/3/);
  });

  it.each(PACKS)("%s: its pack loads, translates three groups, and serves the phrase and pattern lookup", async (code) => {
    const pack = await loadKitPack(code);
    expect(pack).toBeDefined();
    const m = kitMessagesFor(code, pack);
    const allowed = new Set(SAME_AS_ENGLISH[code] ?? []);
    const groups = leaves({ common: m.common, status: m.status, actions: m.actions });
    expect(groups).toHaveLength(36);
    expect(groups.filter(([k, v]) => !allowed.has(k) && v === english.get(k))).toEqual([]);
    expect(kitLookup("Running", pack)).toBe(m.status.running);
    expect(kitLookup(" Done ", pack)).toBe(` ${m.status.done} `);
    expect(kitLookup("7 items", pack)).not.toBe("7 items");
    expect(kitLookup("Page 2 of 9", pack)).toMatch(/2.*9|9.*2/);
    expect(m.forms.invalidUrl).toBe(englishKit.forms.invalidUrl);
  });

  it("merges layers in order, ignoring empty texts, wrong types and names the kit does not have", () => {
    const m = mergeKitMessages(
      englishKit,
      { common: { close: "Zu", cancel: "Nein" }, kanban: { lanes: { done: "Fertig" } } },
      { common: { close: "Schließen", cancel: "" }, status: { running: 5 }, kanban: { lanes: "flat" }, extra: { x: "y" } } as Record<string, unknown>,
      undefined,
    );
    expect([m.common.close, m.common.cancel, m.status.running, m.kanban.lanes.done, m.kanban.lanes.planned]).toEqual([
      "Schließen", "Nein", "Running", "Fertig", "Planned",
    ]);
    expect("extra" in m).toBe(false);
    expect(englishKit.common.close).toBe("Close");
  });

  it("a pack that fails to load leaves the built-in texts, and is tried again next time", async () => {
    let calls = 0;
    const loaders = {
      de: () => {
        calls++;
        return calls === 1 ? Promise.reject(new Error("offline")) : Promise.resolve({ default: { phrases: [], patterns: [], messages: { common: { copy: "Kopieren" } } } });
      },
    };
    expect(await loadKitPack("de", loaders)).toBeUndefined();
    expect(kitMessagesFor("de", undefined).common.close).toBe("Schließen");
    const pack = await loadKitPack("de", loaders);
    expect(kitMessagesFor("de", pack).common.copy).toBe("Kopieren");
    expect(await loadKitPack("en")).toBeUndefined();
    expect(await loadKitPack("zh-CN")).toBeUndefined();
  });
});
