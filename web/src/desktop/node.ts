// The node's methods the workbench calls, typed: each method's parameters
// and result, and one wrapper per method over DesktopClient.callRpc. A
// wrong parameter or a misread result is then a compile error, not a
// request the node refuses.

import type { DesktopClient, RpcOutcome, SessionEvent } from "./client";

export interface Project {
  id: string;
  name: string;
  root_path: string;
  default_branch: string;
  created_at: number;
  updated_at: number;
}
export interface Worktree {
  path: string;
  branch: string;
}
export interface Session {
  id: string;
  project_id: string;
  worktree_path: string;
  bot_id: string;
  agent_kind: string;
  account_slot_id: string;
  title: string;
  status: string;
  cost_cents: number;
  imported_from: string;
  created_at: number;
  updated_at: number;
}
export interface DiscoveredTool {
  name: string;
  provider: string;
  installed: boolean;
  version: string;
  config_dir_exists: boolean;
}
export interface NativeSession {
  source: string;
  native_id: string;
  rel_path: string;
  title: string;
  message_count: number;
}
export interface HitlItem {
  id: string;
  session_id: string;
  project_id: string;
  kind: string;
  title: string;
  summary: string;
  risk_level: string;
  status: string;
}
export interface NodeCard {
  id: string;
  project_id: string;
  session_id: string;
  bot_id: string;
  title: string;
  body: string;
  lane: string;
}

// The working tree as git.status reports it.
export interface GitStatus {
  branch: string;
  upstream?: string;
  ahead: number;
  behind: number;
  staged: string[];
  unstaged: string[];
  untracked: string[];
  conflicted: string[];
  conflict_count: number;
}
export interface CommitResult {
  hash: string;
  branch: string;
  message: string;
  summary: string;
}
export interface TestResult {
  argv: string[];
  workdir: string;
  passed: boolean;
  exit_code: number;
  timed_out?: boolean;
  truncated?: boolean;
  duration_ms?: number;
  output: string;
  failed_excerpt?: string;
}
// pty.data's answer: the caller's new output (standard Base64) and the
// ring's trim count.
export interface PtyData {
  data: string;
  dropped: number;
}

type None = Record<string, never>;

// Method name → parameters and result.
export interface NodeMethods {
  "workspace.projects.list": { params: None; result: Project[] };
  "workspace.projects.add": { params: { name: string; root_path: string; default_branch: string }; result: Project };
  "worktree.list": { params: None; result: Worktree[] };
  "session.list": { params: None; result: Session[] };
  "session.get": { params: { id: string }; result: { session?: Session } };
  "session.create": {
    params: { project_id: string; worktree_path: string; bot_id: string; agent_kind: string; title: string };
    result: Session;
  };
  "session.cancel": { params: { session_id: string }; result: unknown };
  "session.events": { params: { session_id: string; after_seq: number; limit: number }; result: SessionEvent[] };
  "session.import_native": {
    params: { source: string; rel_path: string; project_id: string; bot_id: string };
    result: { session?: Session };
  };
  "session.discover_native": { params: None; result: NativeSession[] };
  "cli.discover": { params: None; result: DiscoveredTool[] };
  "bot.dispatch": {
    params: { session_id: string; project_id: string; worktree_path: string; bot_id: string; prompt: string };
    result: { session?: Session; running?: boolean };
  };
  "hitl.list": { params: { status: string }; result: HitlItem[] };
  "hitl.respond": { params: { id: string; decision: "approved" | "rejected"; note: string }; result: { unblocked?: boolean } };
  "board.list": { params: None; result: NodeCard[] };
  "board.move": { params: { id: string; lane: string }; result: unknown };
  "pty.open": {
    params: { dir: string; argv: string[]; cols: number; rows: number; human_takeover: boolean };
    result: { id: string };
  };
  "pty.data": { params: { id: string; data: string }; result: PtyData };
  "pty.resize": { params: { id: string; cols: number; rows: number }; result: unknown };
  "pty.signal": { params: { id: string; signal: string }; result: unknown };
  "pty.close": { params: { id: string }; result: unknown };
  "git.status": { params: { project_id: string }; result: GitStatus };
  "test.run": { params: { project_id: string; dir: string }; result: TestResult };
  "ports.discover": { params: None; result: number[] | null };
  "tunnel.open": { params: { port: number }; result: { id: string; port: number } };
  "tunnel.close": { params: { id: string }; result: unknown };
}

export type NodeMethod = keyof NodeMethods;
export type NodeOutcome<M extends NodeMethod> = RpcOutcome<NodeMethods[M]["result"]>;

export class NodeClient {
  constructor(private readonly desktop: Pick<DesktopClient, "callRpc">) {}

  call<M extends NodeMethod>(method: M, params: NodeMethods[M]["params"]): Promise<NodeOutcome<M>> {
    return this.desktop.callRpc<NodeMethods[M]["result"]>(method, params as Record<string, unknown>);
  }

  listProjects = () => this.call("workspace.projects.list", {});
  addProject = (p: NodeMethods["workspace.projects.add"]["params"]) => this.call("workspace.projects.add", p);
  listWorktrees = () => this.call("worktree.list", {});
  listSessions = () => this.call("session.list", {});
  getSession = (id: string) => this.call("session.get", { id });
  createSession = (p: NodeMethods["session.create"]["params"]) => this.call("session.create", p);
  cancelSession = (sessionId: string) => this.call("session.cancel", { session_id: sessionId });
  sessionEvents = (sessionId: string, afterSeq: number, limit: number) =>
    this.call("session.events", { session_id: sessionId, after_seq: afterSeq, limit });
  importNative = (p: NodeMethods["session.import_native"]["params"]) => this.call("session.import_native", p);
  discoverNative = () => this.call("session.discover_native", {});
  discoverTools = () => this.call("cli.discover", {});
  dispatch = (p: NodeMethods["bot.dispatch"]["params"]) => this.call("bot.dispatch", p);
  listApprovals = (status: string) => this.call("hitl.list", { status });
  respond = (id: string, decision: "approved" | "rejected", note = "") => this.call("hitl.respond", { id, decision, note });
  listCards = () => this.call("board.list", {});
  moveCard = (id: string, lane: string) => this.call("board.move", { id, lane });
  gitStatus = (projectId: string) => this.call("git.status", { project_id: projectId });
  runTests = (projectId: string, dir: string) => this.call("test.run", { project_id: projectId, dir });
  discoverPorts = () => this.call("ports.discover", {});
  openTunnel = (port: number) => this.call("tunnel.open", { port });
  closeTunnel = (id: string) => this.call("tunnel.close", { id });
}
