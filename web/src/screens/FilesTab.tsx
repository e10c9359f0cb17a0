// The files tab: the git panel (status, commit, push, pull request, tests)
// above the workspace's tree, the working tree's unstaged diff with old and
// new sides, and review notes on its lines, saved per file through the
// node. Without a shell it shows a small built-in diff.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { FileDiff as FileDiffIcon, Folder, Link2, MessageSquare, RefreshCw, Send } from "lucide-react";
import {
  DEMO_DIFF, DEMO_TREE, type DiffRow, type NotesByPath, lineNotesPrompt, notesFromDiff, sideBySide, treeRows, withNote,
} from "../context/diff";
import { ContextNode, type FileDiff, type Side, type TreeEntry } from "../context/nodeApi";
import { t } from "../i18n";
import { useContextPanelEnv } from "./contextPanelEnv";
import { GitTab } from "./GitTab";

interface Selection {
  line: number;
  side: Side;
}

export function FilesTab() {
  const env = useContextPanelEnv();
  const node = useMemo(() => new ContextNode(env.client), [env.client]);
  const [tree, setTree] = useState<TreeEntry[]>([]);
  const [files, setFiles] = useState<FileDiff[]>([]);
  const [notes, setNotes] = useState<NotesByPath>({});
  const [path, setPath] = useState("");
  const [selected, setSelected] = useState<Selection | null>(null);
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const apply = useCallback((entries: TreeEntry[], diff: FileDiff[]) => {
    setTree(entries);
    setFiles(diff);
    setNotes(notesFromDiff(diff));
    setPath((p) => (diff.some((f) => f.path === p) ? p : (diff[0]?.path ?? "")));
    setSelected(null);
  }, []);

  const load = useCallback(async () => {
    setError(null);
    if (env.source === "demo") {
      apply(DEMO_TREE, DEMO_DIFF);
      setLoaded(true);
      return;
    }
    if (env.source !== "live") {
      setError(t("app.offlineHint"));
      return;
    }
    setBusy(true);
    try {
      const [tr, df] = await Promise.all([node.treeList(""), node.gitDiff()]);
      if (!alive.current) return;
      const errors = [tr.error && `tree.list: ${tr.error}`, df.error && `git.diff: ${df.error}`].filter(Boolean);
      if (errors.length) setError(errors.join("\n"));
      else if (!tr.live || !df.live) setError(t("app.offlineHint"));
      // Anything but a list (null for an empty tree) is taken as empty.
      apply(!tr.error && Array.isArray(tr.result) ? tr.result : [], !df.error && Array.isArray(df.result) ? df.result : []);
      setLoaded(true);
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [env.source, node, apply]);

  // Loaded whenever the tab is shown and when the project changes.
  useEffect(() => {
    void load();
  }, [load, env.projectId]);

  const changed = useMemo(() => new Set(files.map((f) => f.path)), [files]);
  const rows = useMemo(() => treeRows(tree, changed), [tree, changed]);
  const file = files.find((f) => f.path === path);
  const fileNotes = notes[path] ?? [];
  const prompt = lineNotesPrompt(notes);

  const attach = async () => {
    if (!selected || !path) return;
    const next = withNote(notes, path, selected.line, selected.side, draft);
    if (!next) return;
    if (env.source === "demo") {
      setNotes({ ...notes, [path]: next });
      setDraft("");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const o = await node.annotate(path, next);
      if (!alive.current) return;
      if (o.error) setError(`git.annotate: ${o.error}`);
      else if (!o.live) setError(t("app.offlineHint"));
      else {
        setNotes((n) => ({ ...n, [path]: next }));
        setDraft("");
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const select = (line: number, side: Side) => setSelected({ line, side });
  // Clicking a line's code selects it too, unless the operator was
  // selecting text to copy.
  const selectByCode = (line: number, side: Side) => {
    if ((window.getSelection()?.toString() ?? "") === "") select(line, side);
  };
  const noted = (line: number, side: Side) => fileNotes.some((n) => n.line === line && n.side === side);

  const cell = (r: DiffRow, side: Side) => {
    const c = side === "old" ? r.old : r.new;
    const tone = r.kind === "change" ? (side === "old" ? "bg-red-50" : "bg-emerald-50") : "";
    if (!c) return [<td key={`${side}-n`} className="bg-slate-50" />, <td key={`${side}-t`} className="bg-slate-50" />];
    const isSel = selected?.line === c.line && selected.side === side;
    return [
      <td key={`${side}-n`} className={`w-10 select-none text-right align-top ${tone}`}>
        <button
          className={`w-full px-1 text-right text-slate-600 ${isSel ? "bg-indigo-600 text-white" : ""}`}
          aria-label={`${side === "old" ? t("context.files.oldSide") : t("context.files.newSide")} ${c.line}`}
          aria-pressed={isSel}
          data-line={`${side}:${c.line}`}
          onClick={() => select(c.line, side)}
        >
          {c.line}
        </button>
      </td>,
      <td key={`${side}-t`} className={`whitespace-pre-wrap break-all px-1 align-top font-mono ${tone} ${isSel ? "outline outline-1 outline-indigo-500" : ""}`} onClick={() => selectByCode(c.line, side)}>
        {noted(c.line, side) && <MessageSquare size={10} className="mr-1 inline text-indigo-700" aria-hidden="true" />}
        {c.text}
      </td>,
    ];
  };

  return (
    <div className="flex flex-col gap-4">
      <GitTab
        client={env.client}
        live={env.source === "live"}
        projectId={env.projectId}
        worktreePath={env.worktreePath}
        baseBranch={env.baseBranch}
        onTreeChanged={() => void load()}
      />
      <div className="flex flex-col gap-3 border-t border-slate-200 pt-3 text-sm" data-testid="files-tab" aria-busy={busy}>
        <div className="flex items-center gap-2">
          <h3 className="font-semibold">{t("context.files.treeHeading")}</h3>
          <span className="rounded-full bg-emerald-100 px-2 py-0.5 text-xs font-medium text-emerald-800" title={t("context.files.linkTitle")}>
            {t("context.files.symlinkGuardBadge")}
          </span>
          <button className="ml-auto flex items-center gap-1 rounded-md border border-slate-400 px-2 py-0.5 text-xs" disabled={busy} onClick={() => void load()}>
            <RefreshCw size={12} /> {t("context.files.refreshBtn")}
          </button>
        </div>
        {error && (
          <p role="alert" className="whitespace-pre-wrap rounded-md bg-red-50 px-2 py-1 text-red-900" data-testid="files-error">
            {error}
          </p>
        )}
        <ul className="max-h-48 overflow-auto rounded-md border border-slate-200 py-1 font-mono text-xs" data-testid="file-tree">
          {rows.map((r) => (
            <li key={r.path} style={{ paddingLeft: `${0.5 + r.depth}rem` }} className="flex items-center gap-1" title={r.link ? t("context.files.linkTitle") : undefined}>
              {r.dir ? <Folder size={12} aria-hidden="true" /> : r.link ? <Link2 size={12} aria-hidden="true" /> : <span className="inline-block w-3" />}
              {r.changed ? (
                <button className="text-indigo-800 underline" onClick={() => setPath(r.path)}>
                  {r.name}
                </button>
              ) : (
                <span>{r.name}</span>
              )}
              {r.changed && <span className="font-semibold text-amber-700">M</span>}
            </li>
          ))}
        </ul>

        <h3 className="font-semibold">{t("context.files.diffHeading")}</h3>
        {loaded && files.length === 0 && !error && <p className="text-slate-600">{t("context.files.noChanges")}</p>}
        {files.length > 0 && (
          <ul className="flex flex-wrap gap-1" data-testid="changed-files">
            {files.map((f) => (
              <li key={f.path}>
                <button
                  aria-pressed={f.path === path}
                  className={`flex items-center gap-1 rounded-md border px-2 py-0.5 font-mono text-xs ${f.path === path ? "border-indigo-600 bg-indigo-50" : "border-slate-300"}`}
                  onClick={() => {
                    setPath(f.path);
                    setSelected(null);
                  }}
                >
                  <FileDiffIcon size={12} aria-hidden="true" /> <span className="font-semibold text-amber-700">M</span> {f.path}
                </button>
              </li>
            ))}
          </ul>
        )}
        {file && (
          <table className="w-full table-fixed border-collapse text-xs" data-testid="diff" data-path={file.path}>
            <colgroup>
              <col className="w-10" />
              <col />
              <col className="w-10" />
              <col />
            </colgroup>
            <thead>
              <tr className="text-left text-slate-600">
                <th colSpan={2} className="px-1">{t("context.files.oldSide")}</th>
                <th colSpan={2} className="px-1">{t("context.files.newSide")}</th>
              </tr>
            </thead>
            <tbody>
              {(file.hunks ?? []).map((h, i) => (
                <Fragment key={i}>
                  <tr>
                    <td colSpan={4} className="bg-slate-100 px-1 font-mono text-slate-600">
                      @@ -{h.old_start},{h.old_lines} +{h.new_start},{h.new_lines} @@
                    </td>
                  </tr>
                  {sideBySide(h).map((r, j) =>
                    r.kind === "meta" ? (
                      <tr key={j}>
                        <td colSpan={4} className="px-1 font-mono text-slate-600">\ No newline at end of file</td>
                      </tr>
                    ) : (
                      <tr key={j} data-kind={r.kind}>
                        {cell(r, "old")}
                        {cell(r, "new")}
                      </tr>
                    ),
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        )}

        {file && (
          <div className="flex flex-col gap-2 rounded-md border border-slate-200 p-2">
            <p className="text-xs text-slate-600">
              {selected ? `${t("context.files.selectedLine")}: ${file.path}:${selected.side}:L${selected.line}` : t("context.files.annotateHint")}
            </p>
            <ul className="space-y-1 text-xs" data-testid="line-notes">
              {fileNotes.map((n, i) => (
                <li key={i} className="flex gap-2">
                  <span className="shrink-0 font-mono text-indigo-800">
                    {n.side}:L{n.line}
                  </span>
                  <span className="whitespace-pre-wrap break-words">{n.text}</span>
                </li>
              ))}
            </ul>
            <textarea
              rows={2}
              className="rounded-md border border-slate-400 p-1 text-sm"
              aria-label={t("context.files.annotationPlaceholder")}
              placeholder={t("context.files.annotationPlaceholder")}
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
            />
            <div className="flex flex-wrap gap-2">
              <button
                className="rounded-md bg-indigo-600 px-2 py-1 font-medium text-white disabled:opacity-50"
                disabled={busy || !selected || draft.trim() === ""}
                onClick={() => void attach()}
              >
                {t("context.files.saveAnnotationBtn")}
              </button>
              {prompt && (
                <button className="flex items-center gap-1 rounded-md border border-slate-400 px-2 py-1" onClick={() => env.sendToBot(prompt)}>
                  <Send size={12} /> {t("context.files.sendCommentsToBotBtn")}
                </button>
              )}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
