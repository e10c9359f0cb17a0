import { describe, expect, it } from "vitest";
import { lineNotesPrompt, notesFromDiff, sideBySide, treeRows, withNote } from "./diff";
import { LOCKED_PORTS, portRows, tunnelGone } from "./ports";

describe("side-by-side diff", () => {
  it("pairs removed and added runs, numbers both sides, and keeps context on both", () => {
    const rows = sideBySide({
      old_start: 10, new_start: 20,
      lines: [" a", "-b", "-c", "+B", " d", "+e", "-f", "+F", "\\ No newline at end of file"],
    });
    expect(rows).toEqual([
      { kind: "context", old: { line: 10, text: "a" }, new: { line: 20, text: "a" } },
      { kind: "change", old: { line: 11, text: "b" }, new: { line: 21, text: "B" } },
      { kind: "change", old: { line: 12, text: "c" }, new: null },
      { kind: "context", old: { line: 13, text: "d" }, new: { line: 22, text: "d" } },
      // An added line followed by a removed one: two runs, not one pair.
      { kind: "change", old: null, new: { line: 23, text: "e" } },
      { kind: "change", old: { line: 14, text: "f" }, new: { line: 24, text: "F" } },
      { kind: "meta", old: null, new: null },
    ]);
  });

  it("takes a hunk without lines, and one of a new file", () => {
    expect(sideBySide({ old_start: 0, new_start: 0, lines: null })).toEqual([]);
    expect(sideBySide({ old_start: 0, new_start: 1, lines: ["+x", "+y"] }).map((r) => [r.old, r.new?.line])).toEqual([[null, 1], [null, 2]]);
  });
});

describe("line notes", () => {
  it("keeps notes per path: a note on one file never touches another's", () => {
    const notes = notesFromDiff([
      { path: "a.ts", hunks: null, annotations: [{ line: 1, side: "new", text: "one" }] },
      { path: "b.ts", hunks: null },
    ]);
    expect(notes).toEqual({ "a.ts": [{ line: 1, side: "new", text: "one" }] });
    expect(withNote(notes, "b.ts", 4, "old", "  two  ")).toEqual([{ line: 4, side: "old", text: "two" }]);
    expect(withNote(notes, "a.ts", 2, "new", "three")).toEqual([{ line: 1, side: "new", text: "one" }, { line: 2, side: "new", text: "three" }]);
    expect(withNote(notes, "a.ts", 2, "new", "   ")).toBeNull();
    expect(notes["a.ts"]).toHaveLength(1);
  });

  it("writes the notes for the bot one per line", () => {
    expect(lineNotesPrompt({})).toBeNull();
    expect(lineNotesPrompt({ "a.ts": [{ line: 42, side: "new", text: "why\n  this?" }], "b.ts": [{ line: 3, side: "old", text: "gone" }] })).toBe(
      "[Diff Line Annotations]\na.ts:new:L42 — why this?\nb.ts:old:L3 — gone",
    );
  });

  it("lays the tree out by depth without git's own folder, marking links and changed files", () => {
    const rows = treeRows(
      [
        { path: ".git", dir: true, size: 0, mode: "drwxr-xr-x" },
        { path: ".git/HEAD", dir: false, size: 21, mode: "-rw-r--r--" },
        { path: ".github", dir: true, size: 0, mode: "drwxr-xr-x" },
        { path: "src", dir: true, size: 0, mode: "drwxr-xr-x" },
        { path: "src/a.ts", dir: false, size: 3, mode: "-rw-r--r--" },
        { path: "src/out", dir: false, size: 4, mode: "lrwxrwxrwx" },
      ],
      new Set(["src/a.ts"]),
    );
    expect(rows.map((r) => [r.name, r.depth, r.dir, r.link, r.changed])).toEqual([
      [".github", 0, true, false, false], ["src", 0, true, false, false], ["a.ts", 1, false, false, true], ["out", 1, false, true, false],
    ]);
  });
});

describe("ports", () => {
  it("lists ports ascending once, with the locked ones always present and never offered", () => {
    const rows = portRows([5432, 41000, 4173, 4173, 0, 70000]);
    expect(rows.map((r) => [r.port, r.locked])).toEqual([
      [4173, false], [5432, true], [41000, false], [22, true], [3306, true], [6379, true], [27017, true],
    ]);
    expect(rows.find((r) => r.port === 4173)).toMatchObject({ service: "Vite preview", protocol: "http" });
    expect(rows.filter((r) => r.locked).map((r) => r.port).sort()).toEqual([...LOCKED_PORTS.keys()].sort());
  });

  it("tells a tunnel that already ended from other refusals", () => {
    expect(tunnelGone("tunnel: unknown tunnel: t_abc")).toBe(true);
    expect(tunnelGone("orvproto: permission denied")).toBe(false);
  });
});
