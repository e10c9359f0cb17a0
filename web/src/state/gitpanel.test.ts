import { describe, expect, it } from "vitest";
import {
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
} from "./gitpanel";

const status = (branch: string) =>
  readStatus({ branch, ahead: 0, behind: 0, staged: [], unstaged: ["a.go"], untracked: [], conflicted: [], conflict_count: 0 });

describe("git status", () => {
  it("reads the node's record and survives a malformed one", () => {
    expect(
      readStatus({
        branch: "feature/x", upstream: "origin/feature/x", ahead: 2, behind: 1, staged: ["s.go"], unstaged: ["u.go"],
        untracked: ["n.txt"], conflicted: ["c.go", 7], conflict_count: 0,
      }),
    ).toEqual({
      branch: "feature/x", upstream: "origin/feature/x", ahead: 2, behind: 1, staged: ["s.go"], unstaged: ["u.go"],
      untracked: ["n.txt"], conflicted: ["c.go"], conflict_count: 1,
    });
    expect(readStatus({ branch: "dev", staged: null })).toMatchObject({ staged: [], unstaged: [], ahead: 0, upstream: undefined });
    for (const bad of [null, [], "main", { staged: [] }]) expect(readStatus(bad)).toBeNull();
    expect(nothingToCommit(readStatus({ branch: "dev" }))).toBe(true);
    expect(nothingToCommit(status("dev"))).toBe(false);
  });
});

describe("git guards", () => {
  it("main and master block commit, push and pull request before any request", () => {
    for (const b of ["main", "master", "MAIN"]) {
      expect(guardCommit(status(b), "fix")).toMatchObject({ key: "protected" });
      expect(guardPush(status(b))).toMatchObject({ key: "protected" });
      expect(guardPullRequest(status(b), "title")).toMatchObject({ key: "protected" });
    }
    expect(guardCommit(status("feature/main-menu"), "fix")).toBeNull();
    expect(guardPush(status("dev"))).toBeNull();
    expect(guardPullRequest(status("dev"), "Add cart")).toBeNull();
  });

  it("texts are checked with the node's limits", () => {
    const dev = status("dev");
    expect(guardCommit(dev, "x".repeat(5000))?.text).toBe("Refused commit message: exceeds maximum 4096 characters");
    expect(guardCommit(dev, "   ")?.text).toBe("Refused commit message: cannot be empty");
    expect(guardCommit(dev, "subject\n\nbody line")).toBeNull();
    expect(guardPullRequest(dev, "y".repeat(257))?.text).toBe("Refused PR title: exceeds maximum 256 characters");
    expect(guardPush(status("-f"))?.text).toBe("Refused branch: leading '-' option injection is disallowed");
    // Without a status there is no branch to act on.
    expect(guardPush(null)).toMatchObject({ key: "unreachable" });
  });
});

describe("git outcomes", () => {
  it("success shows the node's result and clears the input; failure keeps it", () => {
    expect(commitShown({ live: true, result: { hash: "0123456789abcdef", branch: "dev", message: "Fix total", summary: "" } })).toEqual({
      feedback: { kind: "ok", text: "dev @ 0123456 — Fix total" }, clear: true,
    });
    expect(commitShown({ live: true, error: "workspace: branch protected" })).toEqual({
      feedback: { kind: "error", text: "workspace: branch protected" }, clear: false,
    });
    // No node: an error, never a made-up success.
    for (const shown of [commitShown({ live: false }), pushShown({ live: false }), pullRequestShown({ live: false }, "t")]) {
      expect(shown).toEqual({ feedback: { kind: "error", text: "", key: "unreachable" }, clear: false });
    }
    expect(pushShown({ live: true, result: { remote: "origin", branch: "dev", output: "" } }).feedback.text).toBe("origin/dev: pushed");
    expect(pullRequestShown({ live: true, result: { url: "https://example.invalid/pr/1", output: "x" } }, "t").feedback.text).toBe(
      "https://example.invalid/pr/1",
    );
    expect(pullRequestShown({ live: true, result: { url: "", output: "" } }, " Title ").feedback.text).toBe("Title");
  });

  it("a test run that failed to run is a failed result with the reason", () => {
    expect(testResult({ live: true, error: "test: no test command" }, "/w")).toEqual({
      argv: ["test.run"], workdir: "/w", passed: false, exit_code: 1, output: "test: no test command",
    });
    expect(testResult({ live: false }, "/w")).toMatchObject({ passed: false, output: "node unreachable" });
    const ok = testResult({ live: true, result: { argv: ["go", "test", "./..."], workdir: "/w", passed: true, exit_code: 0, output: "" } }, "/w");
    expect(ok).toMatchObject({ passed: true, exit_code: 0 });
    expect(testOutputText(ok)).toBe("exit 0");
    expect(testOutputText({ ...ok, passed: false, output: "long", failed_excerpt: "--- FAIL: TestCart" })).toBe("--- FAIL: TestCart");
  });
});
