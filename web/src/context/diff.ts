// The files tab's logic: a unified diff hunk laid out side by side (old
// lines left, new lines right), review notes kept per file path, and the
// text of the notes handed to the bot.

import type { Annotation, FileDiff, Side, TreeEntry } from "./nodeApi";

export interface Cell {
  line: number;
  text: string;
}

export interface DiffRow {
  kind: "context" | "change" | "meta";
  old: Cell | null;
  new: Cell | null;
}

// The rows of one hunk: context lines on both sides; a run of removed lines
// beside the run of added lines that follows it, paired in order; the
// no-newline mark as a row of its own.
export function sideBySide(h: { old_start: number; new_start: number; lines: string[] | null }): DiffRow[] {
  const rows: DiffRow[] = [];
  let oldNo = h.old_start;
  let newNo = h.new_start;
  let removed: Cell[] = [];
  let added: Cell[] = [];
  const flush = () => {
    for (let i = 0; i < Math.max(removed.length, added.length); i++) {
      rows.push({ kind: "change", old: removed[i] ?? null, new: added[i] ?? null });
    }
    removed = [];
    added = [];
  };
  for (const line of h.lines ?? []) {
    const mark = line[0];
    const text = line.slice(1);
    if (mark === "-") {
      if (added.length) flush();
      removed.push({ line: oldNo++, text });
    } else if (mark === "+") {
      added.push({ line: newNo++, text });
    } else if (mark === "\\") {
      flush();
      rows.push({ kind: "meta", old: null, new: null });
    } else {
      flush();
      rows.push({ kind: "context", old: { line: oldNo++, text }, new: { line: newNo++, text } });
    }
  }
  flush();
  return rows;
}

export type NotesByPath = Record<string, Annotation[]>;

// The notes the node returned with the diff, per path.
export function notesFromDiff(files: FileDiff[]): NotesByPath {
  const out: NotesByPath = {};
  for (const f of files) if (f.annotations?.length) out[f.path] = f.annotations.map((a) => ({ ...a }));
  return out;
}

// The notes of path after one more: the list git.annotate is given (it
// replaces that path's notes, and only that path's). Null for an empty text.
export function withNote(notes: NotesByPath, path: string, line: number, side: Side, text: string): Annotation[] | null {
  const t = text.trim();
  if (t === "") return null;
  return [...(notes[path] ?? []), { line, side, text: t }];
}

// "[Diff Line Annotations]" and one line per note: path:side:Lline — text.
export function lineNotesPrompt(notes: NotesByPath): string | null {
  const lines: string[] = [];
  for (const [path, list] of Object.entries(notes)) {
    for (const n of list) lines.push(`${path}:${n.side}:L${n.line} — ${n.text.replace(/\s*\n\s*/g, " ")}`);
  }
  return lines.length ? ["[Diff Line Annotations]", ...lines].join("\n") : null;
}

export interface TreeRow {
  path: string;
  name: string;
  depth: number;
  dir: boolean;
  link: boolean;
  changed: boolean;
}

// The listed entries as indented rows, git's own folder left out; files
// with unstaged changes marked.
export function treeRows(entries: TreeEntry[], changed: ReadonlySet<string>): TreeRow[] {
  return entries.filter((e) => e.path !== ".git" && !e.path.startsWith(".git/")).map((e) => {
    const parts = e.path.split("/");
    return {
      path: e.path,
      name: parts[parts.length - 1],
      depth: parts.length - 1,
      dir: e.dir,
      link: e.mode.startsWith("l"),
      changed: changed.has(e.path),
    };
  });
}

// What the tab shows without a node: a small diff of the kind the node
// sends, so the layout can be tried.
export const DEMO_TREE: TreeEntry[] = [
  { path: "src", dir: true, size: 0, mode: "drwxr-xr-x" },
  { path: "src/cart.ts", dir: false, size: 812, mode: "-rw-r--r--" },
  { path: "src/checkout.tsx", dir: false, size: 2310, mode: "-rw-r--r--" },
  { path: "src/money.ts", dir: false, size: 406, mode: "-rw-r--r--" },
  { path: "src/shared", dir: false, size: 9, mode: "lrwxrwxrwx" },
  { path: "package.json", dir: false, size: 512, mode: "-rw-r--r--" },
];

export const DEMO_DIFF: FileDiff[] = [
  {
    path: "src/cart.ts",
    hunks: [
      {
        old_start: 40, old_lines: 3, new_start: 40, new_lines: 3,
        lines: [" export function total(items: Item[]): number {", "-  return items.reduce((s, i) => s + i.price, 0);", "+  return roundCents(items.reduce((s, i) => s + i.price * i.qty, 0));", " }"],
      },
    ],
    annotations: [{ line: 41, side: "new", text: "Check that qty is never negative." }],
  },
  {
    path: "src/money.ts",
    hunks: [{ old_start: 1, old_lines: 0, new_start: 1, new_lines: 2, lines: ["+export const roundCents = (x: number) =>", "+  Math.round(x * 100) / 100;"] }],
  },
];
