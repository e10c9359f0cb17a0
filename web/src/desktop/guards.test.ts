import { describe, expect, it } from "vitest";
import { checkPRBody, checkPath, checkRef, checkText, isProtectedBranch } from "./guards";

describe("ref rule", () => {
  it.each([
    ["feat/x", true, null],
    ["a\u0007b", true, "Refused branch: contains disallowed control characters"],
    ["   ", true, "Refused branch: cannot be empty"],
    ["-f", true, "Refused branch: leading '-' option injection is disallowed"],
    ["a b", true, "Refused branch: invalid git ref syntax"],
    ["a..b", true, "Refused branch: invalid git ref syntax"],
    ["a@{1}", true, "Refused branch: invalid git ref syntax"],
    ["x:y", true, "Refused branch: invalid git ref syntax"],
    ["x.lock", true, "Refused branch: invalid git ref boundary"],
    ["/x", true, "Refused branch: invalid git ref boundary"],
    ["x.", true, "Refused branch: invalid git ref boundary"],
    ["origin/main", true, "Refused branch: protected branch (main/master) is blocked"],
    ["MASTER", true, "Refused branch: protected branch (main/master) is blocked"],
    ["main", false, null],
  ])("%j (blocked %s)", (v, block, want) => {
    expect(checkRef(v, "branch", block)).toBe(want);
  });
});

it.each([
  ["main", true],
  [" +Main ", true],
  ["refs/heads/master", true],
  ["refs/remotes/origin/main", true],
  ["upstream/master", true],
  ["a/b/main", false],
  ["feat:main", true],
  ["maintenance", false],
  ["refs/heads/mainline", false],
])("protected %j -> %s", (name, want) => {
  expect(isProtectedBranch(name)).toBe(want);
});

it.each([
  ["ok", 256, null],
  ["  ", 256, "Refused PR title: cannot be empty"],
  ["x".repeat(257), 256, "Refused PR title: exceeds maximum 256 characters"],
  ["😀".repeat(256), 256, null], // code points, not UTF-16 units
  ["-x", 256, "Refused PR title: leading '-' option injection is disallowed"],
])("text %#", (v, max, want) => {
  expect(checkText(v, "PR title", max)).toBe(want);
});

it.each([
  ["src/a.go", null],
  ["", "Refused git path: cannot be empty"],
  ["-rf", "Refused git path: leading '-' option injection is disallowed"],
  ["/etc/passwd", "Refused git path: absolute or parent traversal path is disallowed"],
  ["a\\..\\b", "Refused git path: absolute or parent traversal path is disallowed"],
  ["a..b/c", null],
])("path %j", (v, want) => {
  expect(checkPath(v)).toBe(want);
});

it("PR body allows tabs and line breaks only", () => {
  expect(checkPRBody("a\tb\r\nc")).toBeNull();
  expect(checkPRBody("a\u001bb")).toBe("Refused PR body: contains disallowed control characters");
});
