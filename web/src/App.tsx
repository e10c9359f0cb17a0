import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  Bot as BotIcon,
  ChevronLeft,
  ChevronRight,
  Cpu,
  KanbanSquare,
  MessageSquare,
  OctagonAlert,
  PanelLeftClose,
  PanelLeftOpen,
  Plus,
  RefreshCw,
  Send,
  Server,
  Settings,
  Square,
  X,
} from "lucide-react";
import { type DesktopClient, type DesktopStatus, type RpcOutcome, type SessionEvent, errorText } from "./desktop/client";
import { t } from "./i18n";
import {
  BOARD_SCROLL_STEP,
  BOTS,
  type BoardCard,
  type ChatMessage,
  DEMO,
  type DiscoveredTool,
  type HitlItem,
  LANES,
  type Lane,
  type NativeSession,
  type NodeCard,
  type Project,
  SQUADS,
  type Session,
  type Worktree,
  addEvent,
  afterDecision,
  applyStartup,
  boardFromNode,
  canAdvance,
  eventText,
  formatCost,
  hhmm,
  isOperator,
  moveCard,
  newSessionTitle,
  nextLane,
  normaliseSession,
  operatorEvent,
  promptText,
  putFirst,
  scrollable,
} from "./state/workbench";
import { type Toast, type ToastKind, TOAST_MS, ToastArea, pushToast } from "./ui/toasts";

type WorkTab = "board" | "computerUse" | "appServer" | "chat";
// demo: no shell; offline: shell without a running node; live: node answers.
type Source = "loading" | "demo" | "offline" | "live";

const nowSec = () => Math.floor(Date.now() / 1000);

export function App({ client }: { client: DesktopClient }) {
  const [status, setStatus] = useState<DesktopStatus | null>(null);
  const [source, setSource] = useState<Source>("loading");
  const [tab, setTab] = useState<WorkTab>("board");
  const [shellMode, setShellMode] = useState<"workspace" | "code">("workspace");
  const [collapsed, setCollapsed] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [botId, setBotId] = useState(BOTS[0].id);
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectId, setProjectId] = useState("");
  const [worktrees, setWorktrees] = useState<Worktree[]>([]);
  const [worktreePath, setWorktreePath] = useState("");
  const [sessions, setSessions] = useState<Session[]>([]);
  const [sessionId, setSessionId] = useState("");
  const [tools, setTools] = useState<DiscoveredTool[]>([]);
  const [natives, setNatives] = useState<NativeSession[]>([]);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [events, setEvents] = useState<SessionEvent[]>([]);
  const [cards, setCards] = useState<BoardCard[]>([]);
  const [costCents, setCostCents] = useState(0);
  const [running, setRunning] = useState(false);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streamOpen, setStreamOpen] = useState(false);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const alive = useRef(true);
  // Approvals answered here; the node lists only pending ones, so they are
  // kept on the board where the answer put them.
  const answered = useRef(new Map<string, BoardCard>());
  const sessionsRef = useRef<Session[]>([]);
  sessionsRef.current = sessions;
  const sessionIdRef = useRef("");
  sessionIdRef.current = sessionId;

  const bot = BOTS.find((b) => b.id === botId) ?? BOTS[0];
  // A run goes on after bot.dispatch answers: the node's session status says
  // so until its done or error event.
  const selectedStatus = sessions.find((s) => s.id === sessionId)?.status;
  const runActive = running || selectedStatus === "running" || selectedStatus === "waiting_hitl";
  const worktree = worktrees.find((w) => w.path === worktreePath);
  const live = source === "live";

  const toast = useCallback((kind: ToastKind, text: string, id?: string) => {
    const tid = id ?? `t-${Date.now()}-${Math.random().toString(36).slice(2, 7)}`;
    setToasts((l) => pushToast(l, { id: tid, kind, text }));
    setTimeout(() => setToasts((l) => l.filter((x) => x.id !== tid)), TOAST_MS[kind]);
  }, []);
  const runtimeError = useCallback((e: unknown) => toast("error", `${t("desktopRuntimeError")}: ${errorText(e)}`), [toast]);

  const loadBoard = useCallback(async () => {
    const [items, nodeCards] = await Promise.all([
      client.callRpc<HitlItem[]>("hitl.list", { status: "pending" }),
      client.callRpc<NodeCard[]>("board.list", {}),
    ]);
    if (!alive.current) return;
    for (const [m, o] of [["hitl.list", items], ["board.list", nodeCards]] as const) {
      if (o.error) toast("error", `${m}: ${o.error}`, `load-${m}`);
    }
    if (items.error && nodeCards.error) return;
    const board = boardFromNode(
      Array.isArray(nodeCards.result) ? nodeCards.result : [],
      Array.isArray(items.result) ? items.result : [],
      sessionsRef.current,
    );
    setCards([...board, ...[...answered.current.values()].filter((a) => !board.some((c) => c.id === a.id))]);
  }, [client, toast]);

  // The session as the node has it now (status and cost after a run).
  const refreshSession = useCallback(
    async (id: string) => {
      const o = await client.callRpc<{ session?: Session }>("session.get", { id });
      if (!alive.current || !o.result?.session) return;
      const s = normaliseSession(o.result.session);
      setSessions((l) => l.map((x) => (x.id === s.id ? s : x)));
      if (sessionIdRef.current === s.id) setCostCents(s.cost_cents);
    },
    [client],
  );

  // Start-up: connect, status, the five lists, then the subscriptions.
  useEffect(() => {
    alive.current = true;
    // This run of the effect only: a remount starts a new run, and late
    // answers of the old one are dropped.
    let active = true;
    const current = () => active && alive.current;
    const disposers: (() => void)[] = [];
    const keep = (...ds: (() => void)[]) => {
      if (active) disposers.push(...ds);
      else for (const d of ds) d();
    };
    (async () => {
      try {
        await client.connect();
      } catch (e) {
        runtimeError(e);
      }
      let st: DesktopStatus;
      try {
        st = await client.desktopStatus();
      } catch (e) {
        runtimeError(e);
        st = client.localStatus();
      }
      if (!current()) return;
      performance.mark("orv:status");
      setStatus(st);
      if (!client.hasShell) {
        setProjects(DEMO.projects);
        setProjectId(DEMO.projects[0].id);
        setWorktrees(DEMO.worktrees);
        setWorktreePath(DEMO.worktrees[0].path);
        setSessions(DEMO.sessions);
        setSessionId(DEMO.sessions[0].id);
        setTools(DEMO.tools);
        setNatives(DEMO.nativeSessions);
        setEvents(DEMO.events);
        setCards(DEMO.cards);
        setCostCents(DEMO.costCents);
        setSource("demo");
      } else if (st.sidecar_running) {
        const outs = (await Promise.all([
          client.callRpc("workspace.projects.list", {}),
          client.callRpc("worktree.list", {}),
          client.callRpc("session.list", {}),
          client.callRpc("cli.discover", {}),
          client.callRpc("session.discover_native", {}),
        ])) as [RpcOutcome, RpcOutcome, RpcOutcome, RpcOutcome, RpcOutcome];
        if (!current()) return;
        const r = applyStartup(outs);
        setProjects(r.projects);
        setProjectId(r.projects[0]?.id ?? "");
        setWorktrees(r.worktrees);
        setWorktreePath(r.worktrees[0]?.path ?? "");
        setSessions(r.sessions);
        sessionsRef.current = r.sessions;
        setSessionId(r.sessions[0]?.id ?? "");
        setCostCents(r.sessions[0]?.cost_cents ?? 0);
        setTools(r.tools);
        setNatives(r.nativeSessions);
        for (const e of r.errors) toast("error", e);
        setSource("live");
        void loadBoard();
        keep(
          client.subscribeSessionEvents(
            (ev) => {
              if (!current()) return;
              setEvents((l) => addEvent(l, ev));
              if (ev.kind === "hitl_request" || ev.kind === "done" || ev.kind === "error") void loadBoard();
              if (ev.kind === "done" || ev.kind === "error") void refreshSession(ev.session_id);
            },
            (open, err) => {
              if (!current()) return;
              setStreamOpen(open);
              if (err) toast("warning", `session.subscribe: ${err}`, "stream");
            },
          ),
        );
      } else {
        setSource("offline");
      }
      performance.mark("orv:sessions-listed");
      document.documentElement.dataset.ready = "1";
      if (!current()) return;
      keep(
        client.subscribeEmergencyStop(
          (snap) => setStatus((s) => (s ? { ...s, emergency_stop: snap } : s)),
          runtimeError,
        ),
        client.subscribeEmergencyStopErrors((f) => toast("error", `${f.method}: ${f.error}`)),
      );
    })();
    return () => {
      active = false;
      alive.current = false;
      for (const d of disposers) d();
    };
  }, [client, loadBoard, refreshSession, runtimeError, toast]);

  useEffect(() => {
    if (!settingsOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setSettingsOpen(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [settingsOpen]);

  useEffect(() => {
    setMessages((m) =>
      m.length
        ? m
        : [{ id: "msg-welcome", sender: "bot", author: BOTS[0].name, body: t("welcome"), timestamp: "05:14" }],
    );
  }, []);

  // ---- actions ----

  const emergencyStop = async (reason: string) => {
    try {
      const snap = await client.triggerEmergencyStop(reason);
      setStatus((s) => (s ? { ...s, emergency_stop: snap } : s));
    } catch (e) {
      runtimeError(e);
    }
  };
  const resume = async () => {
    try {
      const snap = await client.resetEmergencyStop();
      setStatus((s) => (s ? { ...s, emergency_stop: snap } : s));
    } catch (e) {
      runtimeError(e);
    }
  };
  const togglePreventSleep = async () => {
    if (!status) return;
    try {
      const ps = await client.togglePreventSleep(!status.prevent_sleep.active);
      setStatus((s) => (s ? { ...s, prevent_sleep: ps } : s));
    } catch (e) {
      runtimeError(e);
    }
  };
  const restartSidecar = async () => {
    try {
      const c = await client.restartSidecar();
      setStatus((s) => (s ? { ...s, sidecar_running: c.running, sidecar_port: c.port, appserver_mode: c.mode } : s));
    } catch (e) {
      runtimeError(e);
    }
  };

  const newSession = async () => {
    const title = newSessionTitle(bot, worktree);
    if (!live) {
      if (source !== "demo") {
        toast("error", t("offlineHint"));
        return;
      }
      const s: Session = {
        id: `sess-${Date.now()}`, project_id: projectId, worktree_path: worktreePath, bot_id: bot.id,
        agent_kind: "claude", account_slot_id: "slot-primary", title, status: "idle", cost_cents: 0,
        imported_from: "", created_at: nowSec(), updated_at: nowSec(),
      };
      setSessions((l) => putFirst(l, s));
      setSessionId(s.id);
      setTab("chat");
      return;
    }
    const o = await client.callRpc<Session>("session.create", {
      project_id: projectId, worktree_path: worktreePath, bot_id: bot.id, agent_kind: "claude", title,
    });
    if (o.error || !o.result) {
      toast("error", `session.create: ${o.error ?? "no session"}`);
      return;
    }
    const s = normaliseSession(o.result);
    setSessions((l) => putFirst(l, s));
    setSessionId(s.id);
    setTab("chat");
  };

  const cancelRun = async () => {
    if (!live) {
      setRunning(false);
      return;
    }
    const id = sessionId;
    const o = await client.callRpc("session.cancel", { session_id: id });
    setRunning(false);
    if (o.error) toast("error", `session.cancel: ${o.error}`);
    void refreshSession(id);
  };

  const importNative = async (n: NativeSession) => {
    let s: Session | undefined;
    if (live) {
      const o = await client.callRpc<{ session?: Session }>("session.import_native", {
        source: n.source, rel_path: n.rel_path, project_id: projectId, bot_id: bot.id,
      });
      if (o.error || !o.result?.session) {
        toast("error", `session.import_native: ${o.error ?? "no session"}`);
        return;
      }
      s = normaliseSession(o.result.session);
    } else if (source === "demo") {
      s = {
        id: `imported-${n.native_id}`, project_id: projectId, worktree_path: worktreePath, bot_id: bot.id,
        agent_kind: n.source, account_slot_id: "slot-primary", title: n.title, status: "idle", cost_cents: 0,
        imported_from: `${n.source}:${n.native_id}`, created_at: nowSec(), updated_at: nowSec(),
      };
    }
    if (!s) return;
    const got = s;
    setSessions((l) => putFirst(l, got));
    setSessionId(got.id);
    setNatives((l) => l.filter((x) => x !== n));
    setTab("chat");
    toast("success", `${t("importedNative")}: ${got.title}`);
  };

  const sendToBot = async (raw: string) => {
    const text = promptText(raw);
    if (text === null) return;
    setTab("chat");
    setRunning(true);
    setMessages((m) => [
      ...m,
      { id: `msg-${Date.now()}`, sender: "operator", author: bot.name, body: text, timestamp: hhmm(new Date()) },
    ]);
    setEvents((l) => [...l, operatorEvent(l, sessionId, text, nowSec())]);
    if (!live) {
      setRunning(false);
      if (source === "demo") toast("success", `${t("dispatchedTo")} ${bot.name}`);
      else toast("error", t("offlineHint"));
      return;
    }
    const o = await client.callRpc<{ session?: Session; running?: boolean }>("bot.dispatch", {
      session_id: sessionId, project_id: projectId, worktree_path: worktreePath, bot_id: bot.id, prompt: text,
    });
    setRunning(false);
    if (!alive.current) return;
    if (o.error) {
      toast("error", `bot.dispatch: ${o.error}`);
      return;
    }
    const s = o.result?.session;
    if (s) {
      const ns = normaliseSession(s);
      setCostCents(ns.cost_cents);
      setSessions((l) => (l.some((x) => x.id === ns.id) ? l.map((x) => (x.id === ns.id ? ns : x)) : [ns, ...l]));
      if (ns.id !== sessionId) {
        // The operator's prompt belongs to the session the node chose.
        setEvents((l) => l.map((e) => (e.session_id === sessionId && isOperator(e) ? { ...e, session_id: ns.id } : e)));
        setSessionId(ns.id);
      }
    }
    toast("success", `${t("dispatchedTo")} ${bot.name}`);
  };

  const decide = async (card: BoardCard, approved: boolean) => {
    if (live) {
      const o = await client.callRpc("hitl.respond", {
        id: card.id, decision: approved ? "approved" : "rejected", note: "",
      });
      if (o.error) {
        toast("error", `hitl.respond: ${o.error}`);
        return;
      }
    }
    setCards((l) => {
      const next = afterDecision(l, card.id, approved);
      const moved = next.find((c) => c.id === card.id);
      if (live && moved) answered.current.set(card.id, moved);
      return next;
    });
  };
  const advance = async (card: BoardCard) => {
    const lane = nextLane(card.lane);
    if (live) {
      const o = await client.callRpc("board.move", { id: card.id, lane });
      if (o.error) {
        toast("error", `board.move: ${o.error}`);
        return;
      }
    }
    setCards((l) => moveCard(l, card.id, lane));
  };

  const halted = status?.emergency_stop.active ?? false;
  const showBanner = !bannerDismissed && (tools.some((x) => x.installed) || natives.length > 0);

  return (
    <div className="flex h-screen flex-col bg-slate-50 text-slate-900">
      {halted && (
        <div role="alert" className="flex items-center gap-3 bg-red-700 px-4 py-2 text-sm font-semibold text-white">
          <OctagonAlert size={16} />
          <span className="flex-1">{t("emergencyBanner")}</span>
          <button className="rounded bg-white px-3 py-1 text-red-700" onClick={resume}>
            {t("resumeControl")}
          </button>
        </div>
      )}
      <header className="flex items-center gap-3 border-b border-slate-200 bg-white px-4 py-2">
        <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-indigo-600 text-white">
          <Cpu size={18} />
        </div>
        <div className="mr-2">
          <div className="font-semibold leading-tight">{t("productName")}</div>
          <div className="text-xs text-slate-500">{t("subtitle")}</div>
        </div>
        <span
          data-testid="status-badge"
          data-source={source}
          className={`rounded-full px-2 py-0.5 text-xs font-medium ${
            status?.sidecar_running ? "bg-emerald-100 text-emerald-800" : "bg-slate-200 text-slate-700"
          }`}
        >
          {status?.sidecar_running ? t("statusOnline") : source === "offline" ? t("statusOffline") : t("statusPreview")}
        </span>
        {source === "demo" && (
          <span className="rounded-full bg-amber-100 px-2 py-0.5 text-xs font-medium text-amber-800" title={t("demoHint")}>
            {t("demoMarker")}
          </span>
        )}
        <div className="ml-4 flex rounded-md border border-slate-200 text-sm" role="tablist" onKeyDown={tabKeys}>
          {(["workspace", "code"] as const).map((m) => (
            <button
              key={m}
              role="tab"
              tabIndex={shellMode === m ? 0 : -1}
              aria-selected={shellMode === m}
              className={`px-3 py-1 ${shellMode === m ? "bg-slate-900 text-white" : ""}`}
              onClick={() => setShellMode(m)}
            >
              {m === "workspace" ? t("modeWorkspace") : t("modeCode")}
            </button>
          ))}
        </div>
        <div className="flex-1" />
        <button
          aria-pressed={halted}
          onClick={() => emergencyStop("header_button")}
          className="flex items-center gap-1 rounded-md bg-red-600 px-3 py-1.5 text-sm font-semibold text-white"
        >
          <OctagonAlert size={16} />
          {halted ? t("emergencyHalted") : t("emergencyStop")}
        </button>
      </header>

      <div className="flex min-h-0 flex-1">
        <aside className={`flex flex-col border-r border-slate-200 bg-white ${collapsed ? "w-16" : "w-64"} p-2`}>
          <div className="px-1 pb-1 text-xs font-semibold uppercase text-slate-500">{!collapsed && t("bots")}</div>
          {BOTS.map((b) => (
            <button
              key={b.id}
              onClick={() => setBotId(b.id)}
              aria-pressed={b.id === botId}
              className={`mb-1 flex items-center gap-2 rounded-md p-2 text-left ${b.id === botId ? "bg-indigo-50 ring-1 ring-indigo-300" : ""}`}
            >
              <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-indigo-600 text-xs font-bold text-white">
                {b.initials}
              </span>
              {!collapsed && (
                <span className="min-w-0">
                  <span className="block truncate text-sm font-medium">{b.name}</span>
                  <span className="block truncate text-xs text-slate-500">{b.role}</span>
                </span>
              )}
            </button>
          ))}
          {!collapsed && (
            <>
              <div className="px-1 pb-1 pt-3 text-xs font-semibold uppercase text-slate-500">{t("squads")}</div>
              {SQUADS.map((s) => (
                <div key={s.id} className="mb-1 rounded-md bg-slate-50 p-2 text-sm">
                  <div className="font-medium">{s.name}</div>
                  <div className="text-xs text-slate-500">
                    {t("squadBots", { n: s.bots })} · {t("squadCards", { n: s.cards })}
                  </div>
                </div>
              ))}
              <div className="mt-3 rounded-md border border-slate-200 p-2 text-sm">
                <div className="mb-2 font-medium">{t("desktopRuntime")}</div>
                <label className="mb-2 flex items-center justify-between gap-2">
                  <span>{t("preventSleep")}</span>
                  <input
                    type="checkbox"
                    role="switch"
                    checked={status?.prevent_sleep.active ?? false}
                    onChange={togglePreventSleep}
                  />
                </label>
                <button className="flex items-center gap-1 text-indigo-700" onClick={restartSidecar}>
                  <RefreshCw size={14} /> {t("restartSidecar")}
                </button>
              </div>
            </>
          )}
          <div className="flex-1" />
          <button className="flex items-center gap-2 p-2 text-sm" onClick={() => setSettingsOpen(true)}>
            <Settings size={16} /> {!collapsed && t("settings")}
          </button>
          <button
            className="flex items-center gap-2 p-2 text-sm"
            aria-label={collapsed ? t("expand") : t("collapse")}
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
          </button>
        </aside>

        <main className="flex min-w-0 flex-1 flex-col">
          <div className="flex flex-wrap items-center gap-2 border-b border-slate-200 bg-white px-4 py-2 text-sm">
            <span className="font-medium">
              {t("node")}: {status?.platform ?? "…"}
            </span>
            <Selector
              label={t("project")}
              empty={t("noProjects")}
              value={projectId}
              onChange={setProjectId}
              options={projects.map((p) => ({ value: p.id, label: p.name }))}
              testId="project-select"
            />
            <Selector
              label={t("worktree")}
              empty={t("noWorktrees")}
              value={worktreePath}
              onChange={setWorktreePath}
              options={worktrees.map((w) => ({ value: w.path, label: `${w.branch} (${w.path})` }))}
              testId="worktree-select"
            />
            <Selector
              label={t("session")}
              empty={t("noSessions")}
              value={sessionId}
              onChange={(id) => {
                setSessionId(id);
                setCostCents(sessions.find((s) => s.id === id)?.cost_cents ?? 0);
              }}
              options={sessions.map((s) => ({ value: s.id, label: `${s.title} · ${s.status}` }))}
              testId="session-select"
            />
            <button className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1" onClick={newSession}>
              <Plus size={14} /> {t("newSession")}
            </button>
            {runActive && (
              <button className="flex items-center gap-1 rounded-md border border-red-300 px-2 py-1 text-red-700" onClick={cancelRun}>
                <Square size={14} /> {t("cancelRun")}
              </button>
            )}
          </div>

          {showBanner && (
            <div className="mx-4 mt-3 rounded-md border border-sky-200 bg-sky-50 p-3 text-sm" data-testid="discovery">
              <div className="flex items-center">
                <span className="flex-1 font-medium">{t("discoveryTitle")}</span>
                <button aria-label={t("dismiss")} onClick={() => setBannerDismissed(true)}>
                  <X size={14} />
                </button>
              </div>
              <div className="mt-1 flex flex-wrap gap-2">
                {tools
                  .filter((x) => x.installed)
                  .map((x) => (
                    <span key={x.name} className="rounded bg-white px-2 py-0.5">
                      {x.name} · {t("installed")}
                    </span>
                  ))}
              </div>
              {natives.map((n) => (
                <div key={`${n.source}:${n.native_id}`} className="mt-1 flex items-center gap-2">
                  <span className="rounded bg-slate-200 px-1 text-xs">{n.source}</span>
                  <span className="flex-1 truncate">{n.title}</span>
                  <button className="text-indigo-700" onClick={() => importNative(n)}>
                    {t("importTakeOver")}
                  </button>
                </div>
              ))}
            </div>
          )}

          <div className="flex gap-1 px-4 pt-3" role="tablist" onKeyDown={tabKeys}>
            {(
              [
                ["board", t("tabBoard"), KanbanSquare],
                ["computerUse", t("tabComputerUse"), BotIcon],
                ["appServer", t("tabAppServer"), Server],
                ["chat", t("tabChat"), MessageSquare],
              ] as const
            ).map(([id, label, Icon]) => (
              <button
                key={id}
                role="tab"
                tabIndex={tab === id ? 0 : -1}
                aria-selected={tab === id}
                onClick={() => setTab(id)}
                className={`flex items-center gap-1 rounded-t-md px-3 py-1.5 text-sm ${tab === id ? "bg-white font-medium shadow-sm" : "text-slate-600"}`}
              >
                <Icon size={14} /> {label}
              </button>
            ))}
          </div>
          <section className="m-4 mt-0 min-h-0 flex-1 overflow-auto rounded-md bg-white p-4 shadow-sm">
            {tab === "board" && <Board cards={cards} decide={decide} advance={advance} />}
            {tab === "chat" && (
              <Chat
                botName={bot.name}
                botStatus={bot.status}
                costCents={costCents}
                running={runActive}
                streamOpen={streamOpen}
                events={events.filter((e) => e.session_id === sessionId)}
                messages={messages}
                send={sendToBot}
              />
            )}
            {(tab === "computerUse" || tab === "appServer") && (
              <p className="text-sm text-slate-500">{t("placeholderPanel")}</p>
            )}
          </section>
        </main>
      </div>

      {settingsOpen && (
        <div
          className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
          onClick={() => setSettingsOpen(false)}
        >
          <div role="dialog" aria-modal="true" className="w-96 rounded-lg bg-white p-4" onClick={(e) => e.stopPropagation()}>
            <div className="mb-2 flex items-center">
              <span className="flex-1 font-semibold">{t("settings")}</span>
              <button aria-label={t("close")} onClick={() => setSettingsOpen(false)}>
                <X size={16} />
              </button>
            </div>
            <p className="text-sm text-slate-500">{t("placeholderPanel")}</p>
          </div>
        </div>
      )}
      <ToastArea toasts={toasts} dismiss={(id) => setToasts((l) => l.filter((x) => x.id !== id))} />
    </div>
  );
}

// Arrow keys move through a tab list (wrapping), Home and End jump to its
// ends; the focused tab is activated.
function tabKeys(e: React.KeyboardEvent<HTMLElement>) {
  const tabs = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
  const i = tabs.indexOf(document.activeElement as HTMLButtonElement);
  if (i < 0) return;
  let j = i;
  if (e.key === "ArrowRight" || e.key === "ArrowDown") j = (i + 1) % tabs.length;
  else if (e.key === "ArrowLeft" || e.key === "ArrowUp") j = (i - 1 + tabs.length) % tabs.length;
  else if (e.key === "Home") j = 0;
  else if (e.key === "End") j = tabs.length - 1;
  else return;
  e.preventDefault();
  tabs[j].focus();
  tabs[j].click();
}

function Selector(p: {
  label: string;
  empty: string;
  value: string;
  onChange: (v: string) => void;
  options: { value: string; label: string }[];
  testId: string;
}) {
  return (
    <label className="flex items-center gap-1">
      <span className="text-slate-500">{p.label}</span>
      <select
        data-testid={p.testId}
        className="max-w-56 rounded-md border border-slate-300 px-1 py-0.5"
        value={p.value}
        onChange={(e) => p.onChange(e.target.value)}
        disabled={p.options.length === 0}
      >
        {p.options.length === 0 && <option value="">{p.empty}</option>}
        {p.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

const LANE_LABEL: Record<Lane, Parameters<typeof t>[0]> = {
  inbox: "laneInbox",
  active: "laneActive",
  waiting: "laneWaiting",
  review: "laneReview",
  done: "laneDone",
};

function Board(p: { cards: BoardCard[]; decide: (c: BoardCard, ok: boolean) => void; advance: (c: BoardCard) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [can, setCan] = useState({ back: false, forward: false });
  const update = useCallback(() => {
    const el = ref.current;
    if (el) setCan(scrollable(el.scrollLeft, el.clientWidth, el.scrollWidth));
  }, []);
  useEffect(() => {
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [update, p.cards]);
  const scroll = (dir: number) => ref.current?.scrollBy({ left: dir * BOARD_SCROLL_STEP, behavior: "smooth" });
  return (
    <div data-testid="board">
      <div className="mb-3 flex items-center gap-2">
        <span className="text-sm text-slate-500">{t("boardSubtitle")}</span>
        <span className="rounded-full bg-violet-100 px-2 py-0.5 text-xs text-violet-800" title={t("smartTriageHint")}>
          {t("smartTriage")}
        </span>
        <div className="flex-1" />
        <button aria-label={t("scrollLeft")} disabled={!can.back} onClick={() => scroll(-1)} className="disabled:opacity-30">
          <ChevronLeft size={18} />
        </button>
        <button aria-label={t("scrollRight")} disabled={!can.forward} onClick={() => scroll(1)} className="disabled:opacity-30">
          <ChevronRight size={18} />
        </button>
      </div>
      <div ref={ref} onScroll={update} className="flex gap-3 overflow-x-auto pb-2">
        {LANES.map((lane) => (
          <div key={lane} data-lane={lane} className="w-64 shrink-0 rounded-md bg-slate-100 p-2">
            <div className="mb-2 text-xs font-semibold uppercase text-slate-600">{t(LANE_LABEL[lane])}</div>
            {p.cards
              .filter((c) => c.lane === lane)
              .map((c) => (
                <div key={c.id} data-card={c.id} className="mb-2 rounded-md bg-white p-2 text-sm shadow-sm">
                  <div className="text-xs text-slate-500">
                    {c.botName} · {c.source}
                  </div>
                  <div className="font-medium">{c.title}</div>
                  {c.hitlRequired ? (
                    <div className="mt-2 flex gap-2">
                      <button className="rounded bg-emerald-600 px-2 py-0.5 text-white" onClick={() => p.decide(c, true)}>
                        {t("approve")}
                      </button>
                      <button className="rounded bg-slate-200 px-2 py-0.5" onClick={() => p.decide(c, false)}>
                        {t("reject")}
                      </button>
                    </div>
                  ) : (
                    canAdvance(c) && (
                      <button className="mt-2 text-indigo-700" onClick={() => p.advance(c)}>
                        {t("advanceLane")}
                      </button>
                    )
                  )}
                </div>
              ))}
            {!p.cards.some((c) => c.lane === lane) && <div className="text-xs text-slate-400">{t("emptyLane")}</div>}
          </div>
        ))}
      </div>
    </div>
  );
}

function Chat(p: {
  botName: string;
  botStatus: string;
  costCents: number;
  running: boolean;
  streamOpen: boolean;
  events: SessionEvent[];
  messages: ChatMessage[];
  send: (text: string) => void;
}) {
  const [draft, setDraft] = useState("");
  const shown = useMemo(
    () => p.events.map((e) => ({ e, text: eventText(e) })).filter((x) => x.text !== null && x.text !== ""),
    [p.events],
  );
  const submit = () => {
    const text = draft;
    if (text.trim() === "") return;
    setDraft("");
    p.send(text);
  };
  return (
    <div className="flex h-full flex-col" data-testid="chat">
      <div className="flex items-center gap-2">
        <h2 className="font-semibold">
          {t("activeBotStream")}: {p.botName}
        </h2>
        <span className="rounded-full bg-slate-100 px-2 py-0.5 text-xs">
          {p.running ? t("streaming") : `${t("activeBot")} · ${p.botStatus}`}
        </span>
        <div className="flex-1" />
        <span className="text-sm" data-testid="cost">
          {t("sessionCost")}: {formatCost(p.costCents)}
        </span>
      </div>
      <p className="text-xs text-slate-500">{t("chatHint")}</p>
      <div className="mt-2 flex-1 space-y-1 overflow-auto" data-testid="stream" data-open={p.streamOpen ? "1" : "0"}>
        {p.messages.map((m) => (
          <div key={m.id} className={`rounded-md p-2 text-sm ${m.sender === "operator" ? "bg-indigo-50" : "bg-slate-50"}`}>
            <span className="mr-2 text-xs text-slate-500">
              {m.timestamp} {m.sender === "operator" ? `${t("you")} → ${m.author}` : m.author}
            </span>
            {m.body}
          </div>
        ))}
        {shown
          .filter((x) => !isOperator(x.e))
          .map(({ e, text }) => (
            <div key={`${e.session_id}-${e.seq}`} data-kind={e.kind} className="rounded-md border border-slate-100 p-2 text-sm">
              <span className="mr-2 rounded bg-slate-100 px-1 text-xs text-slate-600">{kindLabel(e.kind)}</span>
              <span className="whitespace-pre-wrap break-words">{text!.length > 400 ? text!.slice(0, 400) + "…" : text}</span>
            </div>
          ))}
      </div>
      <div className="mt-2 flex gap-2">
        <textarea
          rows={3}
          className="flex-1 rounded-md border border-slate-300 p-2 text-sm"
          placeholder={t("composerPlaceholder")}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) submit();
          }}
        />
        <button className="flex items-center gap-1 self-end rounded-md bg-indigo-600 px-3 py-2 text-sm text-white" onClick={submit}>
          <Send size={14} /> {t("sendToBot")}
        </button>
      </div>
    </div>
  );
}

function kindLabel(kind: string): string {
  switch (kind) {
    case "thinking":
      return t("thinking");
    case "tool_call":
      return t("toolCall");
    case "tool_result":
      return t("toolResult");
    case "hitl_request":
      return t("approvalRequest");
    case "account_failover":
      return t("accountFailover");
    case "done":
      return t("runDone");
    case "error":
      return t("runError");
    default:
      return "text";
  }
}
