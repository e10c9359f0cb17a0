// Input checks made before a git request leaves the page. They only spare the
// operator a round trip: the node enforces the same rules itself.

const CONTROL = /[\u0000-\u001f\u007f]/;
const REF_SYNTAX = /[\s~^:?*[\]\\]|\.\.|@\{/;

// True for main or master in any of the spellings a push or PR may use:
// trimmed, one leading "+" dropped, lower-cased; a name with ":" is protected
// when any of its parts is.
export function isProtectedBranch(name: string): boolean {
  if (name.includes(":")) return name.split(":").some((part) => part !== "" && isProtectedBranch(part));
  let n = name.trim();
  if (n.startsWith("+")) n = n.slice(1);
  n = n.toLowerCase();
  if (n === "main" || n === "master") return true;
  if (n === "refs/heads/main" || n === "refs/heads/master") return true;
  if (/^refs\/remotes\/[^/]+\/(main|master)$/.test(n)) return true;
  return /^[^/]+\/(main|master)$/.test(n);
}

// The ref rule; null when the name passes.
export function checkRef(value: string, name: string, blockProtected: boolean): string | null {
  const p = `Refused ${name}`;
  if (CONTROL.test(value)) return `${p}: contains disallowed control characters`;
  const v = value.trim();
  if (v === "") return `${p}: cannot be empty`;
  if (v.startsWith("-")) return `${p}: leading '-' option injection is disallowed`;
  if (REF_SYNTAX.test(v)) return `${p}: invalid git ref syntax`;
  if (v.endsWith(".") || v.endsWith(".lock") || v.startsWith("/") || v.endsWith("/")) {
    return `${p}: invalid git ref boundary`;
  }
  if (blockProtected && isProtectedBranch(v)) return `${p}: protected branch (main/master) is blocked`;
  return null;
}

// The text rule. The maximum counts code points of the trimmed text, so an
// emoji is one character as the operator sees it.
export function checkText(value: string, name: string, max: number): string | null {
  const p = `Refused ${name}`;
  if (CONTROL.test(value)) return `${p}: contains disallowed control characters`;
  const v = value.trim();
  if (v === "") return `${p}: cannot be empty`;
  if ([...v].length > max) return `${p}: exceeds maximum ${max} characters`;
  if (v.startsWith("-")) return `${p}: leading '-' option injection is disallowed`;
  return null;
}

export function checkPath(value: string): string | null {
  const p = "Refused git path";
  if (CONTROL.test(value)) return `${p}: contains disallowed control characters`;
  const v = value.trim();
  if (v === "") return `${p}: cannot be empty`;
  if (v.startsWith("-")) return `${p}: leading '-' option injection is disallowed`;
  if (v.startsWith("/") || v.split(/[/\\]/).includes("..")) {
    return `${p}: absolute or parent traversal path is disallowed`;
  }
  return null;
}

// Control characters a PR body may not hold: tab, line feed and carriage
// return are allowed.
export function checkPRBody(body: string): string | null {
  return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(body)
    ? "Refused PR body: contains disallowed control characters"
    : null;
}
