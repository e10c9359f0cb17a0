// The node's methods behind the files tab, typed: the workspace tree and
// the working tree's diff with its review notes (ports and tunnels are in
// the workbench's NodeClient). Each wrapper returns the outcome as DesktopClient.callRpc gives
// it; callers test live, error and result.

import type { DesktopClient, RpcOutcome } from "../desktop/client";

export interface TreeEntry {
  path: string; // relative to the workspace root, "/"-separated
  dir: boolean;
  size: number;
  mode: string; // "drwxr-xr-x", "lrwxrwxrwx", "-rw-r--r--"
}

export type Side = "old" | "new";

export interface Annotation {
  line: number;
  side: Side;
  text: string;
}

export interface DiffHunk {
  old_start: number;
  old_lines: number;
  new_start: number;
  new_lines: number;
  lines: string[] | null;
}

export interface FileDiff {
  path: string;
  hunks: DiffHunk[] | null;
  annotations?: Annotation[];
}

export class ContextNode {
  constructor(private readonly desktop: Pick<DesktopClient, "callRpc">) {}

  // The tree under folder ("" for the whole workspace); null when empty.
  treeList = (folder = ""): Promise<RpcOutcome<TreeEntry[] | null>> => this.desktop.callRpc("tree.list", { path: folder });
  // The working tree's unstaged changes, each file with its stored notes.
  gitDiff = (): Promise<RpcOutcome<FileDiff[] | null>> => this.desktop.callRpc("git.diff", {});
  // Replaces the notes of one path.
  annotate = (path: string, annotations: Annotation[]): Promise<RpcOutcome<{ ok: boolean }>> =>
    this.desktop.callRpc("git.annotate", { path, annotations });
}
