import { describe, expect, it } from "vitest";
import { SPLIT_LIMIT, kitLookup } from "./lookup";

const pack = {
  phrases: [
    ["Save", "Speichern"],
    ["Cancel", "Abbrechen"],
    ["Settings", "Einstellungen"],
    ["Board", "Tafel"],
    ["(x)", "(y)"],
    ["Open", "Öffnen"],
  ] as [string, string][],
  patterns: [
    ["{0} items", "{0} Einträge"],
    ["Move {0} to {1}", "{0} nach {1} verschieben"],
    // Regex characters in a template are literal text.
    ["Cost (USD): {0}?", "Kosten (USD): {0}?"],
  ] as [string, string][],
};

describe("kit lookup", () => {
  it.each([
    ["exact phrase", "Save", "Speichern"],
    ["trimmed phrase keeps the white space", "  Save\n", "  Speichern\n"],
    ["phrase with regex characters", "(x)", "(y)"],
    ["pattern", "12 items", "12 Einträge"],
    ["pattern parts are looked up as phrases", "Move Board to Settings", "Tafel nach Einstellungen verschieben"],
    ["template characters are literal", "Cost (USD): 4?", "Kosten (USD): 4?"],
    ["a template's dot is not a wildcard", "Cost (USD)x 4?", "Cost (USD)x 4?"],
    ["split on the middle dot", "Save · Unknown", "Speichern · Unknown"],
    ["split on a slash", "Save / Cancel", "Speichern / Abbrechen"],
    ["split on a colon", "Settings: Board", "Einstellungen: Tafel"],
    ["the first separator that helps wins", "Save · Cancel / Open", "Speichern · Cancel / Open"],
    ["a split with no known part stays English", "Foo · Bar", "Foo · Bar"],
    ["more than four parts are not split", "Save · Save · Save · Save · Save", "Save · Save · Save · Save · Save"],
    ["an address is never split", "Open: https://example.invalid/x", "Open: https://example.invalid/x"],
    ["unknown text stays English", "Nothing known", "Nothing known"],
  ])("%s", (_name, text, want) => {
    expect(kitLookup(text, pack)).toBe(want);
  });

  it("never splits a text over the length limit, and splits one at it", () => {
    const at = `Save · ${"a".repeat(SPLIT_LIMIT - "Save · ".length)}`;
    expect(at.length).toBe(SPLIT_LIMIT);
    expect(kitLookup(at, pack).startsWith("Speichern · ")).toBe(true);
    expect(kitLookup(`${at}a`, pack)).toBe(`${at}a`);
  });

  it("without a pack gives the English text", () => {
    expect(kitLookup("Save", undefined)).toBe("Save");
  });
});
