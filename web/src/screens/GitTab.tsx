// The git tab: the selected project's working tree (staged, modified,
// untracked and conflicted paths), the protected-branch warning, and commit,
// push, pull request and test runs through the node. The branch guards here
// only spare a round trip; the node enforces them.

import { GitBranch, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { DesktopClient } from "../desktop/client";
import { type GitStatus, NodeClient, type TestResult } from "../desktop/node";
import { t, useLanguage } from "../i18n";
import {
  type Feedback,
  type Shown,
  branchProtected,
  commitShown,
  guardCommit,
  guardPullRequest,
  guardPush,
  nothingToCommit,
  pullRequestShown,
  pushShown,
  readStatus,
  testOutputText,
  testResult,
} from "../state/gitpanel";

export interface GitTabProps {
  client: DesktopClient;
  live: boolean;
  projectId: string;
  // The folder tests run in (the selected worktree).
  worktreePath: string;
  // Where pull requests go: the project's default branch.
  baseBranch: string;
  visible?: boolean;
  // Told when the working tree was committed or re-read here, so a view of
  // the same tree beside this one can read it again.
  onTreeChanged?: () => void;
}

function feedbackText(f: Feedback): string {
  if (f.key === "protected") return t("v2.git.mainGuardWarning");
  if (f.key === "unreachable") return t("v2.git.unreachable");
  return f.text;
}

const MARKS: [keyof GitStatus, string, string][] = [
  ["conflicted", "U", "text-red-700"],
  ["staged", "S", "text-emerald-700"],
  ["unstaged", "M", "text-amber-700"],
  ["untracked", "?", "text-slate-500"],
];

export function GitTab({ client, live, projectId, worktreePath, baseBranch, visible = true, onTreeChanged }: GitTabProps) {
  useLanguage();
  const node = useMemo(() => new NodeClient(client), [client]);
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState("");
  const [prTitle, setPrTitle] = useState("");
  const [feedback, setFeedback] = useState<Feedback | null>(null);
  const [test, setTest] = useState<TestResult | null>(null);
  const [busy, setBusy] = useState(false);
  // Only the latest status request may set the status.
  const asked = useRef(0);

  const load = useCallback(async () => {
    if (!live || projectId === "") {
      setStatus(null);
      return;
    }
    const n = ++asked.current;
    setLoading(true);
    const o = await node.gitStatus(projectId);
    if (n !== asked.current) return;
    setLoading(false);
    const s = readStatus(o.result);
    if (o.error || !s) {
      setStatus(null);
      setFeedback({ kind: "error", text: `git.status: ${o.error ?? "no status"}` });
      return;
    }
    setStatus(s);
  }, [live, node, projectId]);

  useEffect(() => {
    if (visible) void load();
  }, [visible, load]);
  useEffect(() => () => void (asked.current += 1), []);

  // Runs one action with the buttons disabled; the flag is cleared however
  // it ends.
  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      setFeedback({ kind: "error", text: String(e) });
    } finally {
      setBusy(false);
    }
  };
  const show = (s: Shown, clear: () => void) => {
    setFeedback(s.feedback);
    if (s.clear) clear();
  };

  const commit = () =>
    act(async () => {
      const refused = guardCommit(status, message);
      if (refused) return setFeedback(refused);
      const o = await client.gitCommit(projectId, message, [], status?.branch);
      show(commitShown(o), () => setMessage(""));
      if (o.live) {
        await load();
        onTreeChanged?.();
      }
    });
  const push = () =>
    act(async () => {
      const refused = guardPush(status);
      if (refused || !status) return setFeedback(refused);
      show(pushShown(await client.gitPush(projectId, status.branch)), () => {});
      await load();
    });
  const pullRequest = () =>
    act(async () => {
      const refused = guardPullRequest(status, prTitle);
      if (refused || !status) return setFeedback(refused);
      const o = await client.gitPullRequest({ project_id: projectId, title: prTitle, base: baseBranch, head: status.branch, draft: false });
      show(pullRequestShown(o, prTitle), () => setPrTitle(""));
    });
  const runTests = () =>
    act(async () => {
      if (!live) {
        setFeedback({ kind: "error", text: "", key: "unreachable" });
        return;
      }
      const o = await node.runTests(projectId, worktreePath);
      const r = testResult(o, worktreePath);
      setTest(r);
      if (o.error) setFeedback({ kind: "error", text: `test.run: ${o.error}` });
    });

  const protectedBranch = branchProtected(status);
  const counts = status
    ? { staged: status.staged.length, unstaged: status.unstaged.length, untracked: status.untracked.length, conflicts: status.conflict_count }
    : null;

  return (
    <div className="flex flex-col gap-3 text-sm" data-testid="git-tab">
      <div className="flex items-center gap-2">
        <h3 className="flex-1 font-semibold">{t("v2.git.heading")}</h3>
        <button
          className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1 text-xs"
          onClick={() => {
            void load();
            onTreeChanged?.();
          }}
          disabled={!live || loading}
        >
          <RefreshCw size={12} /> {t("v2.git.refreshBtn")}
        </button>
      </div>
      {!live || projectId === "" ? (
        <p className="text-slate-600">{live ? t("v2.git.noProject") : t("v2.git.unreachable")}</p>
      ) : null}
      {status && counts && (
        <div className="flex flex-wrap items-center gap-3" data-testid="git-summary">
          <span className="flex items-center gap-1 font-mono" data-testid="git-branch">
            <GitBranch size={14} /> {t("v2.git.branchLabel")}: {status.branch}
            {(status.ahead > 0 || status.behind > 0) && ` ↑${status.ahead} ↓${status.behind}`}
          </span>
          <span>{t("v2.git.stagedLabel")}: {counts.staged}</span>
          <span>{t("v2.git.unstagedLabel")}: {counts.unstaged}</span>
          <span>{t("v2.git.untrackedLabel")}: {counts.untracked}</span>
          <span className={counts.conflicts ? "font-semibold text-red-700" : ""}>
            {t("v2.git.conflictsLabel")}: {counts.conflicts}
          </span>
        </div>
      )}
      {protectedBranch && (
        <div role="alert" className="rounded-md border border-amber-400 bg-amber-50 px-3 py-2 text-amber-900">
          {t("v2.git.mainGuardWarning")}
        </div>
      )}
      {status && (
        nothingToCommit(status) ? (
          <p className="text-slate-600">{t("v2.git.cleanTree")}</p>
        ) : (
          <ul className="max-h-48 overflow-auto rounded-md border border-slate-200 font-mono text-xs" data-testid="git-files">
            {MARKS.flatMap(([key, mark, colour]) =>
              (status[key] as string[]).map((path) => (
                <li key={`${key}:${path}`} className="flex gap-2 px-2 py-0.5" data-state={key}>
                  <span className={`w-3 font-semibold ${colour}`}>{mark}</span>
                  <span className="truncate">{path}</span>
                </li>
              )),
            )}
          </ul>
        )
      )}
      <div className="flex flex-col gap-1">
        <textarea
          className="rounded-md border border-slate-300 px-2 py-1"
          rows={2}
          placeholder={t("v2.git.commitPlaceholder")}
          aria-label={t("v2.git.commitPlaceholder")}
          value={message}
          onChange={(e) => setMessage(e.target.value)}
        />
        <div className="flex flex-wrap gap-2">
          <button
            className="orv-cta-primary rounded-md bg-indigo-700 px-3 py-1 text-white disabled:opacity-50"
            onClick={() => void commit()}
            disabled={busy || !live || protectedBranch || message.trim() === ""}
          >
            {t("v2.git.commitBtn")}
          </button>
          <button
            className="rounded-md border border-slate-400 px-3 py-1 disabled:opacity-50"
            onClick={() => void push()}
            disabled={busy || !live || protectedBranch || !status}
          >
            {t("v2.git.pushBtn")}
          </button>
        </div>
      </div>
      <div className="flex gap-2">
        <input
          className="min-w-0 flex-1 rounded-md border border-slate-300 px-2 py-1"
          placeholder={t("v2.git.prTitlePlaceholder")}
          aria-label={t("v2.git.prTitlePlaceholder")}
          value={prTitle}
          onChange={(e) => setPrTitle(e.target.value)}
        />
        <button
          className="rounded-md border border-slate-400 px-3 py-1 disabled:opacity-50"
          onClick={() => void pullRequest()}
          disabled={busy || !live || protectedBranch || !status || prTitle.trim() === ""}
        >
          {t("v2.git.createPrBtn")}
        </button>
      </div>
      <div className="flex flex-col gap-1">
        <button
          className="self-start rounded-md border border-slate-400 px-3 py-1 disabled:opacity-50"
          onClick={() => void runTests()}
          disabled={busy || !live || projectId === ""}
        >
          {t("v2.git.runTestsBtn")}
        </button>
        {test && (
          <div data-testid="test-result" data-passed={test.passed ? "1" : "0"}>
            <span className={`rounded px-2 py-0.5 text-xs font-semibold ${test.passed ? "bg-emerald-100 text-emerald-800" : "bg-red-100 text-red-800"}`}>
              {test.passed ? t("v2.git.testsPassedBadge") : t("v2.git.testsFailedBadge")}
            </span>
            <pre className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-slate-100 p-2 text-xs">{testOutputText(test)}</pre>
          </div>
        )}
      </div>
      {feedback && (
        <p
          role={feedback.kind === "error" ? "alert" : "status"}
          className={`text-xs ${feedback.kind === "error" ? "text-red-700" : "text-emerald-800"}`}
          data-testid="git-feedback"
        >
          {feedbackText(feedback)}
        </p>
      )}
    </div>
  );
}
