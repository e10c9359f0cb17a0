import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopClient } from "../desktop/client";
import { GitTab } from "./GitTab";

// A client whose node answers each method from the table (an error object
// for an { error } entry).
function liveClient(answers: Record<string, unknown>) {
  const sent: { method: string; params: Record<string, unknown> }[] = [];
  const fetch = vi.fn(async (_u: unknown, init?: RequestInit) => {
    const req = JSON.parse(String(init?.body));
    sent.push({ method: req.method, params: req.params });
    const a = answers[req.method] as { error?: string } | undefined;
    const body = a && typeof a === "object" && "error" in a ? { id: req.id, error: { code: -32000, message: a.error } } : { id: req.id, result: a ?? null };
    return new Response(JSON.stringify(body) + "\n");
  });
  const client = new DesktopClient({ fetch: fetch as unknown as typeof globalThis.fetch });
  client.connection = { ...client.connection, running: true, ndjson_url: "http://127.0.0.1:4000/v1/ndjson", token: "dG9rZW4=" };
  return { client, sent };
}

const status = (branch: string) => ({
  branch, ahead: 0, behind: 0, staged: [], unstaged: ["cart.go"], untracked: [], conflicted: [], conflict_count: 0,
});

afterEach(cleanup);

describe("GitTab", () => {
  it("on master shows the alert, disables commit, push and PR, and sends nothing but the status", async () => {
    const { client, sent } = liveClient({ "git.status": status("master") });
    render(<GitTab client={client} live projectId="p1" worktreePath="/w" baseBranch="main" />);
    await screen.findByText("Protected branch (main/master): direct commit and push are blocked.");
    fireEvent.change(screen.getByPlaceholderText("Commit message"), { target: { value: "fix" } });
    fireEvent.change(screen.getByPlaceholderText("Pull request title"), { target: { value: "PR" } });
    for (const name of ["Commit", "Push", "Create PR"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    expect(sent.map((s) => s.method)).toEqual(["git.status"]);
  });

  it("a refused commit keeps the message; a commit that lands clears it and reloads the status", async () => {
    const answers: Record<string, unknown> = { "git.status": status("dev"), "git.commit": { error: "git: nothing to commit" } };
    const { client, sent } = liveClient(answers);
    render(<GitTab client={client} live projectId="p1" worktreePath="/w" baseBranch="main" />);
    await screen.findByText("cart.go");
    const box = screen.getByPlaceholderText("Commit message") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "x".repeat(5000) } });
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await screen.findByText("Refused commit message: exceeds maximum 4096 characters");
    expect(sent.filter((s) => s.method === "git.commit")).toHaveLength(0);
    fireEvent.change(box, { target: { value: "Fix total" } });
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await screen.findByText("git: nothing to commit");
    expect(box.value).toBe("Fix total");
    answers["git.commit"] = { hash: "abcdef0123", branch: "dev", message: "Fix total", summary: "" };
    answers["git.status"] = { ...status("dev"), unstaged: [] };
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await screen.findByText("dev @ abcdef0 — Fix total");
    await screen.findByText("Working tree clean");
    expect(box.value).toBe("");
    expect(sent.find((s) => s.method === "git.commit")?.params).toEqual({ project_id: "p1", message: "Fix total" });
  });

  it("a test run that could not start shows as failed with the node's reason", async () => {
    const { client } = liveClient({ "git.status": status("dev"), "test.run": { error: "workspace: no test command" } });
    render(<GitTab client={client} live projectId="p1" worktreePath="/w" baseBranch="main" />);
    await screen.findByText("cart.go");
    fireEvent.click(screen.getByRole("button", { name: "Run Tests" }));
    await screen.findByText("Tests Failed");
    await waitFor(() => expect(screen.getByTestId("test-result").textContent).toContain("workspace: no test command"));
    expect((screen.getByRole("button", { name: "Run Tests" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
