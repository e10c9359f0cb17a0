import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import {
  Bot as BotIcon,
  FolderPlus,
  KanbanSquare,
  MessageSquare,
  OctagonAlert,
  Plus,
  Server,
  Square,
  X,
} from "lucide-react";
import {
  type DesktopClient,
  type DesktopStatus,
  type SidecarConnectionInfo,
  errorText,
} from "./desktop/client";
import { NodeClient } from "./desktop/node";
import { LanguageContext, applyTitle, currentLanguage, setLanguage, t } from "./i18n";
import { type Language, type Theme, applyLanguage, applyTheme, pageStorage } from "./i18n/languages";
import { tabKeys } from "./kit/tabKeys";
import { AddProject } from "./screens/AddProject";
import { DiscoveryBanner } from "./screens/DiscoveryBanner";
import { Header } from "./screens/Header";
import { ContextPanel } from "./screens/ContextPanel";
import { INITIAL_PANEL, panelReducer } from "./context/panel";
import { SettingsGroups } from "./screens/Settings";
import { AppServerTab } from "./screens/AppServer";
import { AccountPool } from "./screens/AccountPool";
import { useServerProfiles } from "./servers/useServerProfiles";
import { useAccountPool } from "./accounts/useAccountPool";
import { Sidebar } from "./screens/Sidebar";
import { Selector } from "./kit/Selector";
import { type ToastKind, ToastArea, useToasts } from "./kit/toasts";
import { KitContext, kitMessagesFor, loadKitPack } from "./kit/kitMessages";
import type { KitPack } from "./kit/lookup";
import { Board } from "./screens/Board";
import { Chat } from "./screens/Chat";
import { ComputerUse } from "./screens/ComputerUse";
import { useComputerUseSession } from "./computeruse/useSession";
import { EventLog } from "./state/eventlog";
import { EMPTY_WORKBENCH, workbenchReducer } from "./state/store";
import {
  BOTS,
  type BoardCard,
  type ChatMessage,
  DEMO,
  type NativeSession,
  type Session,
  afterDecision,
  applyStartup,
  boardFromNode,
  newSessionTitle,
  nextLane,
  normaliseSession,
  promptText,
} from "./state/workbench";

type WorkTab = "board" | "computerUse" | "appServer" | "chat";
// demo: no shell; offline: shell without a running node; live: node answers.
type Source = "loading" | "demo" | "offline" | "live";

const nowSec = () => Math.floor(Date.now() / 1000);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// The node's answer for the folder methods on a home with no workspace
// folder configured: the lists are then empty, not failed.
const NO_WORKSPACE = "runtime: no workspace configured";
const connectionKey = (c: SidecarConnectionInfo) => (c.running ? `${c.pid}:${c.port}` : "");
const isBusy = (s: Session) => s.status === "running" || s.status === "waiting_hitl";

// Calls fn at most once per frame, and no sooner than minGapMs after its
// last call (or every 100 ms where frames are not drawn, as in a hidden
// window).
function frameBatcher(fn: () => void, minGapMs = 0): { schedule: () => void; cancel: () => void } {
  let pending = false;
  let raf = 0;
  let last = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let gapTimer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (!pending) return;
    pending = false;
    if (raf && typeof cancelAnimationFrame === "function") cancelAnimationFrame(raf);
    clearTimeout(timer);
    last = Date.now();
    fn();
  };
  const arm = () => {
    if (typeof requestAnimationFrame === "function") raf = requestAnimationFrame(run);
    timer = setTimeout(run, 100);
  };
  return {
    schedule: () => {
      if (pending) return;
      pending = true;
      const wait = last + minGapMs - Date.now();
      if (wait > 0) gapTimer = setTimeout(arm, wait);
      else arm();
    },
    cancel: () => {
      pending = false;
      if (raf && typeof cancelAnimationFrame === "function") cancelAnimationFrame(raf);
      clearTimeout(timer);
      clearTimeout(gapTimer);
    },
  };
}

export function App({ client }: { client: DesktopClient }) {
  const node = useMemo(() => new NodeClient(client), [client]);
  const [status, setStatus] = useState<DesktopStatus | null>(null);
  const [source, setSource] = useState<Source>("loading");
  const [offlineReason, setOfflineReason] = useState<string | null>(null);
  const [tab, setTab] = useState<WorkTab>("board");
  const [shellMode, setShellMode] = useState<"workspace" | "code">("workspace");
  const [collapsed, setCollapsed] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [botId, setBotId] = useState(BOTS[0].id);
  // The node's lists, the selections and the board.
  const [data, dispatch] = useReducer(workbenchReducer, EMPTY_WORKBENCH);
  const { projects, projectId, worktrees, worktreePath, noWorkspace, sessions, sessionId, tools, natives, cards, costCents } = data;
  const [bannerDismissed, setBannerDismissed] = useState(false);
  // The computer-use session lives as long as the page; the emergency stop
  // changes it.
  const [cuSession, setCuSession] = useComputerUseSession(status?.emergency_stop);
  const [running, setRunning] = useState(false);
  const [streamOpen, setStreamOpen] = useState(false);
  const { toasts, show: showToast, dismiss: dismissToast } = useToasts();
  const [addOpen, setAddOpen] = useState(false);
  const [panel, panelDispatch] = useReducer(panelReducer, INITIAL_PANEL);
  // The language and theme chosen at start (from the address or the stored
  // choice) and by the selectors; every screen re-renders on a change.
  const [language, setLanguageState] = useState<Language>(currentLanguage);
  const [theme, setThemeState] = useState<Theme>(() => (document.documentElement.dataset.theme === "dark" ? "dark" : "light"));
  const chooseLanguage = useCallback((code: Language) => {
    setLanguage(code);
    applyLanguage(code, document, pageStorage());
    applyTitle(document);
    setLanguageState(code);
  }, []);
  // The kit's texts follow the language; its pack arrives a moment later.
  const [kitPack, setKitPack] = useState<{ language: Language; pack: KitPack | undefined } | null>(null);
  useEffect(() => {
    let current = true;
    void loadKitPack(language).then((pack) => {
      if (!current) return;
      setKitPack({ language, pack });
      // Which language's pack the kit uses, for a look from outside.
      if (pack) document.documentElement.dataset.kitPack = language;
      else delete document.documentElement.dataset.kitPack;
    });
    return () => {
      current = false;
    };
  }, [language]);
  const kit = useMemo(() => kitMessagesFor(language, kitPack?.language === language ? kitPack.pack : undefined), [language, kitPack]);
  const chooseTheme = useCallback((th: Theme) => {
    applyTheme(th, document, pageStorage());
    setThemeState(th);
  }, []);
  // One number per node connection: a restart or a node back after its
  // death starts a new one, which reloads everything and opens a new stream.
  const epochRef = useRef(0);
  const connection = useRef<{ epoch: number; dispose: () => void } | null>(null);
  const openConnection = useRef<(epoch: number) => void>(() => {});
  const connKey = useRef("");
  const restarting = useRef(false);
  const alive = useRef(true);
  // Approvals answered here; the node lists only pending ones, so they are
  // kept on the board where the answer put them.
  const answered = useRef(new Map<string, BoardCard>());
  const sessionsRef = useRef<Session[]>([]);
  sessionsRef.current = sessions;
  const sessionIdRef = useRef("");
  sessionIdRef.current = sessionId;

  // The transcript of every session; the view follows it once per frame.
  const log = useMemo(() => new EventLog(), []);
  // A busy stream redraws the transcript ten times a second at most: each
  // redraw costs the same however many events it brings.
  const logFrame = useMemo(() => frameBatcher(() => log.notify(), 100), [log]);
  useEffect(() => () => logFrame.cancel(), [logFrame]);

  const bot = BOTS.find((b) => b.id === botId) ?? BOTS[0];
  // A run goes on after bot.dispatch answers: the node's session status says
  // so until its done or error event.
  const selectedStatus = sessions.find((s) => s.id === sessionId)?.status;
  const runActive = running || selectedStatus === "running" || selectedStatus === "waiting_hitl";
  const worktree = worktrees.find((w) => w.path === worktreePath);
  const live = source === "live";

  const toast = useCallback((kind: ToastKind, text: string, id?: string) => void showToast(kind, text, { id }), [showToast]);
  const servers = useServerProfiles(client, toast);
  const accountPool = useAccountPool(client, servers.active.id, toast, live);
  const runtimeError = useCallback((e: unknown) => toast("error", `${t("extra.nativeErrorPrefix")}: ${errorText(e)}`), [toast]);

  const loadBoard = useCallback(async () => {
    const [items, nodeCards] = await Promise.all([
      node.listApprovals("pending"),
      node.listCards(),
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
    dispatch({ type: "cards", cards: [...board, ...[...answered.current.values()].filter((a) => !board.some((c) => c.id === a.id))] });
  }, [client, toast]);
  const boardFrame = useMemo(() => frameBatcher(() => void loadBoard()), [loadBoard]);
  useEffect(() => () => boardFrame.cancel(), [boardFrame]);

  // The session as the node has it now (status and cost after a run).
  // After its done or error event a session can still read as running for
  // a moment (the node records the final status just after the event), so
  // then it is asked again, briefly, until the status settles.
  const refreshSession = useCallback(
    async (id: string, ended = false) => {
      for (let attempt = 0; ; attempt++) {
        const o = await node.getSession(id);
        if (!alive.current || !o.result?.session) return;
        const s = normaliseSession(o.result.session);
        dispatch({ type: "sessionUpdated", session: s });
        if (!ended || !isBusy(s) || attempt >= 20) return;
        await new Promise((r) => setTimeout(r, Math.min(50 * 2 ** attempt, 1000)));
      }
    },
    [client],
  );

  // The stored events of a session after what the page holds.
  const catchUp = useCallback(
    async (id: string) => {
      if (!id) return;
      for (let page = 0; page < 20; page++) {
        const o = await node.sessionEvents(id, log.lastSeq(id), 500);
        if (!alive.current || o.error || !Array.isArray(o.result)) return;
        for (const ev of o.result) log.add({ ...ev, created_at: Math.floor(Number(ev.created_at) / 1000) || 0 });
        logFrame.schedule();
        if (o.result.length < 500) break;
      }
      log.markHistoryLoaded(id);
    },
    [client, log, logFrame],
  );

  const goOffline = useCallback((c: SidecarConnectionInfo) => {
    connKey.current = "";
    setSource("offline");
    setStreamOpen(false);
    setOfflineReason(c.last_error);
    setStatus((s) => (s ? { ...s, sidecar_running: false, sidecar_port: null, appserver_mode: c.mode } : s));
  }, []);
  const goLive = useCallback((c: SidecarConnectionInfo) => {
    connKey.current = connectionKey(c);
    setSource("live");
    setOfflineReason(null);
    setStatus((s) => (s ? { ...s, sidecar_running: true, sidecar_port: c.port, appserver_mode: c.mode } : s));
    epochRef.current += 1;
    openConnection.current(epochRef.current);
  }, []);

  // The stream closed: find out from the shell whether the node died, came
  // back as a new process, or only the stream broke. While offline, asks
  // again every few seconds, so a node started elsewhere is picked up.
  const probing = useRef(-1);
  const probe = useCallback(
    async (from: number) => {
      // One probe per connection (a stream reports both its error and its
      // close).
      if (probing.current === from) return;
      probing.current = from;
      try {
        for (let i = 0; alive.current && epochRef.current === from && !restarting.current; i++) {
          let c: SidecarConnectionInfo;
          try {
            c = await client.connect();
          } catch {
            await sleep(1000);
            continue;
          }
          if (!alive.current || epochRef.current !== from || restarting.current) return;
          if (!c.running) {
            goOffline(c);
            await sleep(3000);
            continue;
          }
          // The shell may not have noticed a death yet; after a while the
          // same node is taken as alive and the stream reopened.
          if (connectionKey(c) !== connKey.current || i >= 10) {
            goLive(c);
            return;
          }
          await sleep(300);
        }
      } finally {
        if (probing.current === from) probing.current = -1;
      }
    },
    [client, goLive, goOffline],
  );

  // Start-up: connect and read the status; the node's work starts per
  // connection below.
  useEffect(() => {
    alive.current = true;
    let active = true;
    const current = () => active && alive.current;
    const disposers: (() => void)[] = [];
    const keep = (...ds: (() => void)[]) => {
      if (active) disposers.push(...ds);
      else for (const d of ds) d();
    };
    (async () => {
      let conn: SidecarConnectionInfo | undefined;
      try {
        conn = await client.connect();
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
        dispatch({ type: "demo" });
        for (const ev of DEMO.events) log.add(ev);
        log.notify();
        setSource("demo");
        performance.mark("orv:sessions-listed");
        document.documentElement.dataset.ready = "1";
      } else if (st.sidecar_running) {
        connKey.current = conn ? connectionKey(conn) : "";
        setSource("live");
        epochRef.current = 1;
        openConnection.current(1);
      } else {
        setSource("offline");
        setOfflineReason(conn?.last_error ?? null);
        performance.mark("orv:sessions-listed");
        document.documentElement.dataset.ready = "1";
        void probe(0);
      }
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
      connection.current?.dispose();
      connection.current = null;
    };
  }, [client, log, probe, runtimeError, toast]);

  // Each node connection: the lists, the board, the event stream and the
  // events missed while there was none.
  openConnection.current = (epoch: number) => {
    connection.current?.dispose();
    let active = true;
    const current = () => active && alive.current;
    let unsubscribe: (() => void) | undefined;
    connection.current = {
      epoch,
      dispose: () => {
        active = false;
        unsubscribe?.();
      },
    };
    (async () => {
      const lists = Promise.all([
        node.listProjects(),
        node.listWorktrees(),
        node.listSessions(),
      ]);
      // Discovery may take seconds; the lists do not wait for it.
      const discovery = Promise.all([node.discoverTools(), node.discoverNative()]);
      const [pj, wt, ss] = await lists;
      if (!current()) return;
      const workspaceMissing = wt.error === NO_WORKSPACE;
      const r = applyStartup([pj, workspaceMissing ? { live: true, result: [] } : wt, ss, { live: true, result: [] }, { live: true, result: [] }]);
      dispatch({ type: "lists", projects: r.projects, worktrees: r.worktrees, sessions: r.sessions, noWorkspace: workspaceMissing });
      sessionsRef.current = r.sessions;
      for (const e of r.errors) toast("error", e);
      performance.mark("orv:sessions-listed");
      document.documentElement.dataset.ready = "1";
      void loadBoard();
      unsubscribe = client.subscribeSessionEventBatches(
        (evs) => {
          if (!current()) return;
          let board = false;
          for (const ev of evs) {
            if (!log.add(ev)) continue;
            if (ev.kind === "hitl_request" || ev.kind === "done" || ev.kind === "error") board = true;
            if (ev.kind === "done" || ev.kind === "error") void refreshSession(ev.session_id, true);
          }
          logFrame.schedule();
          if (board) boardFrame.schedule();
        },
        (open, err) => {
          if (!current()) return;
          setStreamOpen(open);
          if (open) {
            // What happened while there was no stream: the selected
            // session, and every session that runs or ran here.
            const ids = new Set(sessionsRef.current.filter(isBusy).map((s) => s.id));
            if (sessionIdRef.current) ids.add(sessionIdRef.current);
            for (const s of sessionsRef.current) if (log.lastSeq(s.id) > 0) ids.add(s.id);
            for (const id of ids) void catchUp(id);
            return;
          }
          if (err && !restarting.current) toast("warning", `session.subscribe: ${err}`, "stream");
          void probe(epoch);
        },
      );
      if (!current()) unsubscribe();
      const [tl, nt] = await discovery;
      if (!current()) return;
      const d = applyStartup([{ live: true, result: [] }, { live: true, result: [] }, { live: true, result: [] }, tl, nt]);
      dispatch({ type: "discovery", tools: d.tools, natives: d.nativeSessions });
      for (const e of d.errors) toast("error", e);
    })();
  };

  // The stored history of a session the first time it is shown.
  useEffect(() => {
    if (!live || !sessionId || log.historyLoaded(sessionId)) return;
    void catchUp(sessionId);
  }, [live, sessionId, log, catchUp]);

  const settingsRef = useRef<HTMLDivElement>(null);
  const settingsOpener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (!settingsOpen) return;
    settingsOpener.current = document.activeElement as HTMLElement | null;
    settingsRef.current?.querySelector<HTMLElement>("button")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setSettingsOpen(false);
      if (e.key === "Tab" && settingsRef.current) {
        // Focus stays inside the dialog while it is open.
        const f = [...settingsRef.current.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex]")];
        if (!f.length) return;
        const i = f.indexOf(document.activeElement as HTMLElement);
        if (e.shiftKey && i <= 0) {
          e.preventDefault();
          f[f.length - 1].focus();
        } else if (!e.shiftKey && i === f.length - 1) {
          e.preventDefault();
          f[0].focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      settingsOpener.current?.focus();
    };
  }, [settingsOpen]);

  const welcome: ChatMessage = useMemo(
    () => ({ id: "msg-welcome", sender: "bot", author: BOTS[0].name, body: t("extra.botWelcomeMessage"), timestamp: "05:14" }),
    // The welcome text follows the language.
    [language],
  );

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
  const setAutostart = async (enabled: boolean) => {
    try {
      const on = await client.setAutostartEnabled(enabled);
      setStatus((s) => (s ? { ...s, autostart_enabled: on } : s));
    } catch (e) {
      runtimeError(e);
    }
  };
  const setMode = async (mode: string) => {
    try {
      const m = await client.setAppServerMode(mode);
      setStatus((s) => (s ? { ...s, appserver_mode: m, prevent_sleep: { ...s.prevent_sleep, active: m !== "local_only" } } : s));
    } catch (e) {
      runtimeError(e);
    }
  };
  const restartSidecar = async () => {
    // A restart ends the node's runs: asked first when any is under way.
    const busy = running || sessions.some(isBusy);
    if (busy && !window.confirm(t("app.restartConfirm"))) return;
    restarting.current = true;
    try {
      const c = await client.restartSidecar();
      if (!alive.current) return;
      if (c.running) goLive(c);
      else goOffline(c);
    } catch (e) {
      runtimeError(e);
      try {
        const c = await client.connect();
        if (c.running) goLive(c);
        else goOffline(c);
      } catch {
        /* the error is shown */
      }
    } finally {
      restarting.current = false;
    }
  };

  const addProject = async (rootPath: string) => {
    const root = rootPath.trim();
    if (root === "") return;
    const name = root.replace(/\/+$/, "").split("/").pop() || root;
    const o = await node.addProject({ name, root_path: root, default_branch: "main" });
    if (o.error || !o.result) {
      toast("error", `workspace.projects.add: ${o.error ?? t("app.offlineHint")}`);
      return;
    }
    const p = o.result;
    dispatch({ type: "projectAdded", project: p });
    setAddOpen(false);
    toast("success", `${t("app.projectAdded")}: ${p.name}`);
  };

  const newSession = async () => {
    const title = newSessionTitle(bot, worktree);
    if (!live) {
      if (source !== "demo") {
        toast("error", t("app.offlineHint"));
        return;
      }
      const s: Session = {
        id: `sess-${Date.now()}`, project_id: projectId, worktree_path: worktreePath, bot_id: bot.id,
        agent_kind: "claude", account_slot_id: "slot-primary", title, status: "idle", cost_cents: 0,
        imported_from: "", created_at: nowSec(), updated_at: nowSec(),
      };
      dispatch({ type: "sessionOpened", session: s });
      setTab("chat");
      return;
    }
    const o = await node.createSession({
      project_id: projectId, worktree_path: worktreePath, bot_id: bot.id, agent_kind: "claude", title,
    });
    if (o.error || !o.result) {
      toast("error", `session.create: ${o.error ?? "no session"}`);
      return;
    }
    const s = normaliseSession(o.result);
    log.markHistoryLoaded(s.id);
    dispatch({ type: "sessionOpened", session: s });
    setTab("chat");
  };

  const cancelRun = async () => {
    if (!live) {
      setRunning(false);
      return;
    }
    const id = sessionId;
    const o = await node.cancelSession(id);
    setRunning(false);
    if (o.error) toast("error", `session.cancel: ${o.error}`);
    void refreshSession(id);
  };

  const importNative = async (n: NativeSession) => {
    let s: Session | undefined;
    if (live) {
      const o = await node.importNative({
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
    dispatch({ type: "sessionOpened", session: got, native: n });
    setTab("chat");
    toast("success", `${t("v2.discovery.importedToast")}: ${got.title}`);
  };

  const sendToBot = async (raw: string) => {
    const text = promptText(raw);
    if (text === null) return;
    setTab("chat");
    setRunning(true);
    // Prompts without a session yet wait under "" until the node names it.
    const asked = sessionId;
    log.addPrompt(asked, text, nowSec());
    log.notify();
    if (!live) {
      setRunning(false);
      if (source === "demo") toast("success", `${t("nav.sentToastPrefix")} ${bot.name}`);
      else toast("error", t("app.offlineHint"));
      return;
    }
    const o = await node.dispatch({
      session_id: asked, project_id: projectId, worktree_path: worktreePath, bot_id: bot.id, prompt: text,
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
      dispatch({ type: "dispatched", session: ns, select: ns.id !== asked });
      if (ns.id !== asked) {
        // The operator's prompt belongs to the session the node chose.
        log.movePrompts(asked, ns.id);
        log.markHistoryLoaded(ns.id);
        log.notify();
      }
    }
    toast("success", `${t("nav.sentToastPrefix")} ${bot.name}`);
  };

  const decide = async (card: BoardCard, approved: boolean) => {
    if (live) {
      const o = await node.respond(card.id, approved ? "approved" : "rejected");
      if (o.error) {
        toast("error", `hitl.respond: ${o.error}`);
        return;
      }
      if (o.result && o.result.unblocked === false) {
        // The run no longer waits for this answer: the card stays, and the
        // board is read again.
        toast("warning", t("app.approvalStale"));
        void loadBoard();
        return;
      }
    }
    const moved = afterDecision(cards, card.id, approved).find((c) => c.id === card.id);
    if (live && moved) answered.current.set(card.id, moved);
    dispatch({ type: "decided", id: card.id, approved });
  };
  const advance = async (card: BoardCard) => {
    const lane = nextLane(card.lane);
    if (live) {
      const o = await node.moveCard(card.id, lane);
      if (o.error) {
        toast("error", `board.move: ${o.error}`);
        return;
      }
    }
    dispatch({ type: "moved", id: card.id, lane });
  };

  // The context panel's environment changes only with what it names, so
  // the panel is not drawn again for every event the workbench takes in.
  const sendToBotRef = useRef(sendToBot);
  sendToBotRef.current = sendToBot;
  const branch = worktree?.branch || "dev";
  const baseBranch = projects.find((p) => p.id === projectId)?.default_branch || "dev";
  const panelEnv = useMemo(
    () => ({
      client, source, projectId, branch, worktreePath, baseBranch, theme, toast,
      sendToBot: (text: string) => void sendToBotRef.current(text),
      openInBrowser: (url: string) => panelDispatch({ type: "openInBrowser", url }),
    }),
    [client, source, projectId, branch, worktreePath, baseBranch, theme, toast],
  );

  const halted = status?.emergency_stop.active ?? false;
  const showBanner = !bannerDismissed && (tools.some((x) => x.installed) || natives.length > 0);

  return (
    <LanguageContext.Provider value={language}>
    <KitContext.Provider value={kit}>
    <div className="orv-desktop-shell flex h-screen flex-col bg-slate-50 text-slate-900">
      {halted && (
        <div role="alert" className="orv-emergency-banner flex items-center gap-3 bg-red-700 px-4 py-2 text-sm font-semibold text-white">
          <OctagonAlert size={16} />
          <span className="flex-1">{t("brand.emergencyActiveBanner")}</span>
          <button className="rounded bg-white px-3 py-1 text-red-700" onClick={resume}>
            {t("brand.resumeOperatorBtn")}
          </button>
        </div>
      )}
      <Header
        status={status}
        source={source}
        streamOpen={streamOpen}
        offlineReason={offlineReason}
        restartSidecar={restartSidecar}
        shellMode={shellMode}
        setShellMode={(m) => {
          setShellMode(m);
          panelDispatch({ type: "mode", mode: m });
        }}
        language={language}
        chooseLanguage={chooseLanguage}
        theme={theme}
        chooseTheme={chooseTheme}
        halted={halted}
        emergencyStop={() => emergencyStop("header_button")}
        contextOpen={panel.open}
        toggleContextPanel={() => panelDispatch({ type: "toggle" })}
      />

      <div className="flex min-h-0 flex-1">
        <Sidebar
          collapsed={collapsed}
          toggleCollapsed={() => setCollapsed((c) => !c)}
          botId={botId}
          selectBot={setBotId}
          preventSleep={status?.prevent_sleep.active ?? false}
          togglePreventSleep={togglePreventSleep}
          restartSidecar={restartSidecar}
          openSettings={() => setSettingsOpen(true)}
        />

        <main className="flex min-w-0 flex-1 flex-col" aria-label={t("extra.aria.farwatchWorkspace")}>
          <div className="flex flex-wrap items-center gap-2 border-b border-slate-200 bg-white px-4 py-2 text-sm">
            <span className="font-medium">
              {t("v2.hierarchy.nodeLabel")}: {status?.platform ?? "…"}
            </span>
            <Selector
              label={t("v2.hierarchy.projectLabel")}
              empty={t("app.noProjects")}
              value={projectId}
              onChange={(id) => dispatch({ type: "selectProject", id })}
              options={projects.map((p) => ({ value: p.id, label: p.name }))}
              testId="project-select"
            />
            {live && (
              <button
                className="flex items-center gap-1 rounded-md border border-slate-400 px-2 py-1"
                onClick={() => setAddOpen((o) => !o)}
                aria-expanded={addOpen}
              >
                <FolderPlus size={14} /> {t("v2.hierarchy.addProjectBtn")}
              </button>
            )}
            <Selector
              label={t("v2.hierarchy.worktreeLabel")}
              empty={t("app.noWorktrees")}
              value={worktreePath}
              onChange={(path) => dispatch({ type: "selectWorktree", path })}
              options={worktrees.map((w) => ({ value: w.path, label: `${w.branch} (${w.path})` }))}
              testId="worktree-select"
            />
            <Selector
              label={t("v2.hierarchy.sessionLabel")}
              empty={t("app.noSessions")}
              value={sessionId}
              onChange={(id) => {
                dispatch({ type: "selectSession", id });
              }}
              options={sessions.map((s) => ({ value: s.id, label: `${s.title} · ${s.status}` }))}
              testId="session-select"
            />
            <button className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1" onClick={newSession}>
              <Plus size={14} /> {t("v2.hierarchy.newSessionBtn")}
            </button>
            {runActive && (
              <button className="flex items-center gap-1 rounded-md border border-red-300 px-2 py-1 text-red-700" onClick={cancelRun}>
                <Square size={14} /> {t("v2.hierarchy.cancelSessionBtn")}
              </button>
            )}
          </div>

          {addOpen && <AddProject add={addProject} cancel={() => setAddOpen(false)} />}
          {live && noWorkspace && projects.length === 0 && !addOpen && (
            <div className="mx-4 mt-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm" data-testid="first-run">
              {t("app.firstRunHint")}{" "}
              <button className="font-medium text-indigo-800 underline" onClick={() => setAddOpen(true)}>
                {t("v2.hierarchy.addProjectBtn")}
              </button>
            </div>
          )}
          {showBanner && (
            <DiscoveryBanner tools={tools} natives={natives} dismiss={() => setBannerDismissed(true)} importNative={importNative} />
          )}

          <div className="flex gap-1 px-4 pt-3" role="tablist" aria-label={t("extra.aria.primaryViews")} onKeyDown={tabKeys}>
            {(
              [
                ["board", t("work.tabs.board"), KanbanSquare],
                ["computerUse", t("work.tabs.computerUse"), BotIcon],
                ["appServer", t("work.tabs.appServer"), Server],
                ["chat", t("work.tabs.chat"), MessageSquare],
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
          <section className="m-4 mt-0 flex min-h-0 flex-1 flex-col overflow-auto rounded-md bg-white p-4 shadow-sm">
            {tab === "board" && <Board cards={cards} decide={decide} advance={advance} />}
            {tab === "chat" && (
              <Chat
                botName={bot.name}
                botStatus={bot.status}
                costCents={costCents}
                running={runActive}
                streamOpen={streamOpen}
                sessionId={sessionId}
                log={log}
                welcome={welcome}
                send={sendToBot}
              />
            )}
            {tab === "computerUse" && (
              <ComputerUse
                client={client}
                session={cuSession}
                setSession={setCuSession}
                halted={halted}
                hotkeyLabel={status?.hotkey_label ?? client.hotkeyLabel}
                emergencyStop={() => void emergencyStop("computer_use_panel")}
              />
            )}
            {tab === "appServer" && (
              <AppServerTab client={client} servers={servers} accountPool={accountPool} mode={status?.appserver_mode ?? "local_only"} setMode={setMode} toast={toast} />
            )}
          </section>
        </main>
        {panel.open && (
          <ContextPanel
            state={panel}
            dispatch={panelDispatch}
            env={panelEnv}
          />
        )}
      </div>

      {settingsOpen && (
        <div
          className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
          onClick={() => setSettingsOpen(false)}
        >
          <div
            ref={settingsRef}
            role="dialog"
            aria-modal="true"
            aria-labelledby="settings-title"
            className="w-[44rem] max-w-full rounded-lg bg-white p-4"
            onClick={(e) => e.stopPropagation()}
          >
            <div className="mb-2 flex items-center">
              <h2 id="settings-title" className="flex-1 font-semibold">
                {t("settings.title")}
              </h2>
              <button aria-label={t("settings.closeBtn")} onClick={() => setSettingsOpen(false)}>
                <X size={16} />
              </button>
            </div>
            <SettingsGroups
              language={language}
              chooseLanguage={chooseLanguage}
              theme={theme}
              chooseTheme={chooseTheme}
              status={status}
              setAutostart={setAutostart}
              togglePreventSleep={togglePreventSleep}
              setMode={setMode}
              servers={servers}
              accountPool={<AccountPool api={accountPool} client={client} toast={toast} />}
            />
          </div>
        </div>
      )}
      <ToastArea toasts={toasts} dismiss={dismissToast} />
    </div>
    </KitContext.Provider>
    </LanguageContext.Provider>
  );
}
