// The git tab's logic: the node's status read defensively, the guards run
// before an action leaves the page, and what each action's outcome shows.
// Texts that the dictionary holds are named by kind; the screen looks them
// up.

import { type RpcOutcome } from "../desktop/client";
import { checkCommitMessage } from "../desktop/client";
import { checkRef, checkText, isProtectedBranch } from "../desktop/guards";
import type { CommitResult, GitStatus, TestResult } from "../desktop/node";

// One line under the controls: what the last action came to.
export interface Feedback {
  kind: "ok" | "error";
  text: string;
  // A dictionary text instead of text: "protected" (the branch guard) or
  // "unreachable" (no node answered).
  key?: "protected" | "unreachable";
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const int = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : 0);

// The node's git.status result, or null when it is not one.
export function readStatus(v: unknown): GitStatus | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.branch !== "string") return null;
  const conflicted = strings(o.conflicted);
  return {
    branch: o.branch,
    upstream: typeof o.upstream === "string" && o.upstream !== "" ? o.upstream : undefined,
    ahead: int(o.ahead),
    behind: int(o.behind),
    staged: strings(o.staged),
    unstaged: strings(o.unstaged),
    untracked: strings(o.untracked),
    conflicted,
    conflict_count: Math.max(int(o.conflict_count), conflicted.length),
  };
}

// Whether direct commits and pushes are blocked on the branch. A detached
// head ("(detached)" or empty) is not a branch name and is left to the node.
export function branchProtected(status: GitStatus | null): boolean {
  return status !== null && isProtectedBranch(status.branch);
}

export function nothingToCommit(s: GitStatus | null): boolean {
  return s !== null && s.staged.length + s.unstaged.length + s.untracked.length + s.conflicted.length === 0;
}

const refusal = (text: string): Feedback => ({ kind: "error", text });
const PROTECTED: Feedback = { kind: "error", text: "", key: "protected" };
const UNREACHABLE: Feedback = { kind: "error", text: "", key: "unreachable" };

// The refusal before a commit is sent, or null.
export function guardCommit(status: GitStatus | null, message: string): Feedback | null {
  if (branchProtected(status)) return PROTECTED;
  const bad = checkCommitMessage(message);
  return bad ? refusal(bad) : null;
}

export function guardPush(status: GitStatus | null): Feedback | null {
  if (!status) return UNREACHABLE;
  if (branchProtected(status)) return PROTECTED;
  const bad = checkRef(status.branch, "branch", true);
  return bad ? refusal(bad) : null;
}

export function guardPullRequest(status: GitStatus | null, title: string): Feedback | null {
  if (!status) return UNREACHABLE;
  if (branchProtected(status)) return PROTECTED;
  const bad = checkText(title, "PR title", 256) ?? checkRef(status.branch, "PR head branch", true);
  return bad ? refusal(bad) : null;
}

// What an outcome shows, and whether the input it came from is cleared
// (only on success: a failed or unsent action keeps the operator's text).
export interface Shown {
  feedback: Feedback;
  clear: boolean;
}

function failed(o: RpcOutcome): Shown | null {
  if (o.error !== undefined) return { feedback: refusal(o.error), clear: false };
  if (!o.live) return { feedback: UNREACHABLE, clear: false };
  return null;
}

export function commitShown(o: RpcOutcome): Shown {
  const f = failed(o);
  if (f) return f;
  const r = (o.result ?? {}) as Partial<CommitResult>;
  const hash = typeof r.hash === "string" ? r.hash.slice(0, 7) : "";
  return { feedback: { kind: "ok", text: `${r.branch ?? ""} @ ${hash} — ${r.message ?? ""}` }, clear: true };
}

export function pushShown(o: RpcOutcome): Shown {
  const f = failed(o);
  if (f) return f;
  const r = (o.result ?? {}) as { remote?: string; branch?: string; output?: string };
  const out = typeof r.output === "string" && r.output.trim() !== "" ? r.output.trim() : "pushed";
  return { feedback: { kind: "ok", text: `${r.remote ?? ""}/${r.branch ?? ""}: ${out}` }, clear: true };
}

export function pullRequestShown(o: RpcOutcome, title: string): Shown {
  const f = failed(o);
  if (f) return f;
  const r = (o.result ?? {}) as { url?: string; output?: string };
  const text = (typeof r.url === "string" && r.url) || (typeof r.output === "string" && r.output.trim()) || title.trim();
  return { feedback: { kind: "ok", text }, clear: true };
}

// A test run's result; an error, or no node, is a failed run whose output
// says why (never a pass made up in the page).
export function testResult(o: RpcOutcome, dir: string): TestResult {
  const r = o.result as Partial<TestResult> | undefined;
  if (o.error === undefined && o.live && r && typeof r.passed === "boolean") {
    return {
      argv: strings(r.argv),
      workdir: typeof r.workdir === "string" ? r.workdir : dir,
      passed: r.passed,
      exit_code: int(r.exit_code),
      timed_out: r.timed_out === true,
      truncated: r.truncated === true,
      duration_ms: int(r.duration_ms),
      output: typeof r.output === "string" ? r.output : "",
      failed_excerpt: typeof r.failed_excerpt === "string" ? r.failed_excerpt : undefined,
    };
  }
  return { argv: ["test.run"], workdir: dir, passed: false, exit_code: 1, output: o.error ?? "node unreachable" };
}

// The text shown under a test result: the failure excerpt of a failed run
// when there is one, else the output, else the exit code.
export function testOutputText(r: TestResult): string {
  if (!r.passed && r.failed_excerpt) return r.failed_excerpt;
  if (r.output.trim() !== "") return r.output;
  return `exit ${r.exit_code}`;
}
