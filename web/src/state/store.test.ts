import { describe, expect, it } from "vitest";
import type { Session } from "../desktop/node";
import { EMPTY_WORKBENCH, type WorkbenchData, workbenchReducer as reduce } from "./store";

const session = (id: string, cost = 0): Session => ({
  id, project_id: "p", worktree_path: ".", bot_id: "bot-nimb", agent_kind: "claude", account_slot_id: "",
  title: id, status: "idle", cost_cents: cost, imported_from: "", created_at: 1, updated_at: 1,
});
const project = (id: string) => ({ id, name: id, root_path: `/${id}`, default_branch: "main", created_at: 1, updated_at: 1 });
const lists = (ids: string[], extra: Partial<{ projects: string[]; worktrees: string[] }> = {}) => ({
  type: "lists" as const,
  projects: (extra.projects ?? ["p1", "p2"]).map(project),
  worktrees: (extra.worktrees ?? [".", "wt"]).map((path) => ({ path, branch: path })),
  sessions: ids.map((id, i) => session(id, i + 1)),
  noWorkspace: false,
});

describe("workbench reducer", () => {
  it("keeps each selection across a reload of the lists while its entry is listed, else takes the first", () => {
    let d: WorkbenchData = reduce(EMPTY_WORKBENCH, lists(["a", "b"]));
    expect([d.projectId, d.worktreePath, d.sessionId, d.costCents]).toEqual(["p1", ".", "a", 1]);
    d = reduce(reduce(reduce(d, { type: "selectProject", id: "p2" }), { type: "selectWorktree", path: "wt" }), { type: "selectSession", id: "b" });
    expect(d.costCents).toBe(2);
    // A restart lists the same entries: nothing moves.
    const again = reduce(d, lists(["a", "b"]));
    expect([again.projectId, again.worktreePath, again.sessionId, again.costCents]).toEqual(["p2", "wt", "b", 2]);
    // A node without them: the first of each, and nothing selected from an empty list.
    const other = reduce(d, lists([], { projects: ["p3"], worktrees: [] }));
    expect([other.projectId, other.worktreePath, other.sessionId, other.costCents]).toEqual(["p3", "", "", 0]);
  });

  it("shows the cost of the selected session only", () => {
    const d = reduce(EMPTY_WORKBENCH, lists(["a", "b"]));
    const cases: [string, Parameters<typeof reduce>[1], string, number][] = [
      ["another session's update", { type: "sessionUpdated", session: session("b", 50) }, "a", 1],
      ["the selected session's update", { type: "sessionUpdated", session: session("a", 70) }, "a", 70],
      ["a dispatch in the selected session", { type: "dispatched", session: session("a", 9), select: false }, "a", 9],
      ["a dispatch the node put in a new session", { type: "dispatched", session: session("n", 3), select: true }, "n", 3],
      ["a session made here", { type: "sessionOpened", session: session("m") }, "m", 0],
    ];
    for (const [name, action, selected, cost] of cases) {
      const next = reduce(d, action);
      expect([name, next.sessionId, next.costCents]).toEqual([name, selected, cost]);
      // Each session is listed once.
      expect(new Set(next.sessions.map((s) => s.id)).size).toBe(next.sessions.length);
    }
  });

  it("takes an imported native session off the banner and puts its session first", () => {
    const native = { source: "claude", native_id: "n1", rel_path: "x.jsonl", title: "t", message_count: 1 };
    const d = reduce(reduce(EMPTY_WORKBENCH, lists(["a"])), { type: "discovery", tools: [], natives: [native] });
    const next = reduce(d, { type: "sessionOpened", session: session("imported"), native });
    expect(next.natives).toEqual([]);
    expect(next.sessions.map((s) => s.id)).toEqual(["imported", "a"]);
  });
});
