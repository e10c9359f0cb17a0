// The workbench's node data in one reducer: the lists, what is selected in
// them, the cost shown and the board. Every change is a named action, so
// the view holds no mirrored copies and each step is testable alone.

import type { DiscoveredTool, NativeSession, Project, Session, Worktree } from "../desktop/node";
import { type BoardCard, DEMO, type Lane, afterDecision, moveCard, putFirst } from "./workbench";

export interface WorkbenchData {
  projects: Project[];
  projectId: string;
  worktrees: Worktree[];
  worktreePath: string;
  // The node has no workspace folder yet (a fresh home).
  noWorkspace: boolean;
  sessions: Session[];
  sessionId: string;
  costCents: number;
  tools: DiscoveredTool[];
  natives: NativeSession[];
  cards: BoardCard[];
}

export const EMPTY_WORKBENCH: WorkbenchData = {
  projects: [], projectId: "", worktrees: [], worktreePath: "", noWorkspace: false,
  sessions: [], sessionId: "", costCents: 0, tools: [], natives: [], cards: [],
};

export type WorkbenchAction =
  | { type: "demo" }
  // The lists of a new node connection; selections are kept where the
  // selected entry is still listed.
  | { type: "lists"; projects: Project[]; worktrees: Worktree[]; sessions: Session[]; noWorkspace: boolean }
  | { type: "discovery"; tools: DiscoveredTool[]; natives: NativeSession[] }
  | { type: "selectProject"; id: string }
  | { type: "selectWorktree"; path: string }
  | { type: "selectSession"; id: string }
  // The node's current record of a listed session.
  | { type: "sessionUpdated"; session: Session }
  // A session made or imported here: first in the list and selected.
  | { type: "sessionOpened"; session: Session; native?: NativeSession }
  // The session a dispatch ran in; selected when the node chose a new one.
  | { type: "dispatched"; session: Session; select: boolean }
  | { type: "projectAdded"; project: Project }
  | { type: "cards"; cards: BoardCard[] }
  | { type: "decided"; id: string; approved: boolean }
  | { type: "moved"; id: string; lane: Lane };

const costOf = (sessions: Session[], id: string) => sessions.find((s) => s.id === id)?.cost_cents ?? 0;

export function workbenchReducer(d: WorkbenchData, a: WorkbenchAction): WorkbenchData {
  switch (a.type) {
    case "demo":
      return {
        ...d,
        projects: DEMO.projects, projectId: DEMO.projects[0].id,
        worktrees: DEMO.worktrees, worktreePath: DEMO.worktrees[0].path,
        sessions: DEMO.sessions, sessionId: DEMO.sessions[0].id,
        tools: DEMO.tools, natives: DEMO.nativeSessions, cards: DEMO.cards, costCents: DEMO.costCents,
      };
    case "lists": {
      const selected = a.sessions.find((s) => s.id === d.sessionId) ?? a.sessions[0];
      return {
        ...d,
        noWorkspace: a.noWorkspace,
        projects: a.projects,
        projectId: a.projects.some((p) => p.id === d.projectId) ? d.projectId : (a.projects[0]?.id ?? ""),
        worktrees: a.worktrees,
        worktreePath: a.worktrees.some((w) => w.path === d.worktreePath) ? d.worktreePath : (a.worktrees[0]?.path ?? ""),
        sessions: a.sessions,
        sessionId: selected?.id ?? "",
        costCents: selected?.cost_cents ?? 0,
      };
    }
    case "discovery":
      return { ...d, tools: a.tools, natives: a.natives };
    case "selectProject":
      return { ...d, projectId: a.id };
    case "selectWorktree":
      return { ...d, worktreePath: a.path };
    case "selectSession":
      return { ...d, sessionId: a.id, costCents: costOf(d.sessions, a.id) };
    case "sessionUpdated": {
      const sessions = d.sessions.map((x) => (x.id === a.session.id ? a.session : x));
      return { ...d, sessions, costCents: d.sessionId === a.session.id ? a.session.cost_cents : d.costCents };
    }
    case "sessionOpened":
      return {
        ...d,
        sessions: putFirst(d.sessions, a.session),
        sessionId: a.session.id,
        costCents: a.session.cost_cents,
        natives: a.native ? d.natives.filter((x) => x !== a.native) : d.natives,
      };
    case "dispatched": {
      const s = a.session;
      const sessions = d.sessions.some((x) => x.id === s.id) ? d.sessions.map((x) => (x.id === s.id ? s : x)) : [s, ...d.sessions];
      return { ...d, sessions, costCents: s.cost_cents, sessionId: a.select ? s.id : d.sessionId };
    }
    case "projectAdded":
      return { ...d, projects: [a.project, ...d.projects.filter((x) => x.id !== a.project.id)], projectId: a.project.id };
    case "cards":
      return { ...d, cards: a.cards };
    case "decided":
      return { ...d, cards: afterDecision(d.cards, a.id, a.approved) };
    case "moved":
      return { ...d, cards: moveCard(d.cards, a.id, a.lane) };
  }
}
