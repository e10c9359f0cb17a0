// The terminal tab of the context panel: terminals on the node (pty.*)
// drawn with xterm.js, several tabs, Ctrl+C, the human-takeover lock and
// the size that follows the panel.
//
// The lock is the page's: with human takeover on, the operator's keys go to
// the terminal; with it off (bot control) the tab is read-only here and keys
// are dropped with a notice. The node's own takeover flag refuses every
// write through pty.data, the page's included, so terminals are opened with
// it off.
//
// Keep this component mounted while the panel is open (pass visible=false
// when another tab is shown): unmounting it closes its terminals on the node.

import "@xterm/xterm/css/xterm.css";
import type { FitAddon as FitAddonType } from "@xterm/addon-fit";
import type { ITheme, Terminal as TerminalType } from "@xterm/xterm";
import { Plus, Square, X } from "lucide-react";
import { type FormEvent, useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { type DesktopClient, errorText } from "../desktop/client";
import { NodeClient } from "../desktop/node";
import { t, useLanguage } from "../i18n";
import {
  EMPTY_TERMINALS,
  PtyStream,
  SHELL_ARGV,
  type TerminalTab as Tab,
  newTab,
  noticeDue,
  type ResizeState,
  takeResize,
  stripAnsi,
  terminalsReducer,
} from "../state/terminals";

export interface TerminalTabProps {
  client: DesktopClient;
  // A node answers: tabs are its terminals. Otherwise tabs are local
  // previews that only echo.
  live: boolean;
  // The folder terminals start in (the selected worktree); "" for the
  // workspace root.
  workdir: string;
  theme: "light" | "dark";
  // False while another tab of the panel is shown.
  visible?: boolean;
}

const LIGHT: ITheme = {
  background: "#f8fafc", foreground: "#0f172a", cursor: "#4338ca", cursorAccent: "#ffffff",
  selectionBackground: "#c7d2fe", selectionForeground: "#0f172a",
  black: "#0f172a", red: "#b91c1c", green: "#047857", yellow: "#a16207", blue: "#1d4ed8", magenta: "#6d28d9", cyan: "#0e7490", white: "#475569",
  brightBlack: "#334155", brightRed: "#991b1b", brightGreen: "#065f46", brightYellow: "#854d0e", brightBlue: "#1e40af",
  brightMagenta: "#5b21b6", brightCyan: "#155e75", brightWhite: "#0f172a",
};
const DARK: ITheme = {
  background: "#090b12", foreground: "#e2e8f0", cursor: "#818cf8", cursorAccent: "#090b12",
  selectionBackground: "#312e81", selectionForeground: "#f8fafc",
  black: "#475569", red: "#f87171", green: "#34d399", yellow: "#fbbf24", blue: "#60a5fa", magenta: "#c084fc", cyan: "#22d3ee", white: "#e2e8f0",
  brightBlack: "#94a3b8", brightRed: "#fca5a5", brightGreen: "#6ee7b7", brightYellow: "#fde68a", brightBlue: "#93c5fd",
  brightMagenta: "#d8b4fe", brightCyan: "#67e8f9", brightWhite: "#f8fafc",
};

const RED = (s: string) => `\x1b[31m${s}\x1b[0m`;
const YELLOW = (s: string) => `\x1b[33m${s}\x1b[0m`;
const DIM = (s: string) => `\x1b[2m${s}\x1b[0m`;
const PLAIN_LIMIT = 200_000;
const WRITE_SLICE = 2048;

type XtermModules = { Terminal: typeof TerminalType; FitAddon: typeof FitAddonType };
let xtermLoad: Promise<XtermModules> | null = null;
function loadXterm(): Promise<XtermModules> {
  xtermLoad ??= Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]).then(([x, f]) => ({
    Terminal: x.Terminal,
    FitAddon: f.FitAddon,
  }));
  return xtermLoad;
}

// What the page holds for one tab beside its record.
interface Runtime extends ResizeState {
  term: TerminalType | null;
  fit: FitAddonType | null;
  stream: PtyStream | null;
  noticeAt: number | null;
  // The text view when the widget cannot start.
  plain: string;
  decoder: TextDecoder;
  closed: boolean;
}

export function TerminalTab({ client, live, workdir, theme, visible = true }: TerminalTabProps) {
  useLanguage();
  const node = useMemo(() => new NodeClient(client), [client]);
  const [state, dispatch] = useReducer(terminalsReducer, EMPTY_TERMINALS);
  const [widgetFailed, setWidgetFailed] = useState(false);
  const [command, setCommand] = useState("");
  const [plainTick, setPlainTick] = useState(0);
  const runtimes = useRef(new Map<string, Runtime>());
  const hosts = useRef(new Map<string, HTMLDivElement>());
  const tabsRef = useRef<Tab[]>([]);
  tabsRef.current = state.tabs;
  const openedRef = useRef(0);
  openedRef.current = state.opened;
  const activeRef = useRef("");
  activeRef.current = state.active;
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const opening = useRef(false);
  const body = useRef<HTMLDivElement>(null);

  const tabOf = (id: string) => tabsRef.current.find((x) => x.id === id);

  const rt = (id: string): Runtime => {
    let r = runtimes.current.get(id);
    if (!r) {
      r = { term: null, fit: null, stream: null, noticeAt: null, plain: "", decoder: new TextDecoder(), closed: false };
      runtimes.current.set(id, r);
    }
    return r;
  };

  // Text into a tab: the widget, or the plain view.
  const write = useCallback((id: string, data: string | Uint8Array, done?: () => void) => {
    const r = runtimes.current.get(id);
    if (!r || r.closed) {
      done?.();
      return;
    }
    if (r.term) {
      // The widget parses one write at a time without a break: a large
      // answer goes in slices, so it can yield to the page between them.
      if (typeof data !== "string" && data.length > WRITE_SLICE) {
        for (let at = 0; at < data.length; at += WRITE_SLICE) {
          const end = Math.min(at + WRITE_SLICE, data.length);
          r.term.write(data.subarray(at, end), end === data.length ? done : undefined);
        }
        return;
      }
      r.term.write(data, done);
      return;
    }
    const text = typeof data === "string" ? data : r.decoder.decode(data, { stream: true });
    r.plain = (r.plain + stripAnsi(text)).slice(-PLAIN_LIMIT);
    setPlainTick((n) => n + 1);
    done?.();
  }, []);

  const notice = useCallback(
    (id: string) => {
      const r = rt(id);
      const due = noticeDue(r.noticeAt, Date.now());
      r.noticeAt = due.last;
      if (due.show) write(id, `\r\n${YELLOW(t("context.terminal.readOnlyNotice"))}\r\n`);
    },
    [write],
  );

  // Keys from the widget (or the command line) for a tab.
  const input = useCallback(
    (id: string, data: string) => {
      const tab = tabOf(id);
      if (!tab || tab.ended !== null) return;
      if (!tab.humanTakeover) {
        notice(id);
        return;
      }
      const r = rt(id);
      if (tab.nodeId !== null) {
        // The terminal echoes what it takes: nothing is echoed here.
        r.stream?.send(data);
        return;
      }
      write(id, data.replace(/\r/g, "\r\n"));
    },
    [notice, write],
  );

  // Tells the node the tab's wanted size unless it has it or a resize is on
  // its way (whose answer sends the size wanted meanwhile).
  const sendResize = useCallback((id: string, r: Runtime) => {
    const req = takeResize(tabOf(id), r);
    if (!req) return;
    void node.call("pty.resize", req).then((o) => {
      r.resizing = false;
      if (o.error) write(id, `\r\n${RED(`pty.resize: ${o.error}`)}\r\n`);
      else sendResize(id, r);
    });
  }, [node, write]);

  // Fits the active tab's widget to the panel and tells the node its size.
  const fitActive = useCallback(() => {
    if (!visibleRef.current) return;
    const id = activeRef.current;
    const r = runtimes.current.get(id);
    if (!r?.term || !r.fit) return;
    try {
      r.fit.fit();
    } catch {
      return;
    }
    const cols = r.term.cols;
    const rows = r.term.rows;
    const tab = tabOf(id);
    if (tab && (tab.cols !== cols || tab.rows !== rows)) dispatch({ type: "resized", id, cols, rows });
    r.wanted = { cols, rows };
    sendResize(id, r);
  }, [sendResize]);

  // At most one fit per frame, however many resizes the panel reports.
  const fitFrame = useRef(0);
  const scheduleFit = useCallback(() => {
    if (fitFrame.current) return;
    fitFrame.current = requestAnimationFrame(() => {
      fitFrame.current = 0;
      fitActive();
    });
  }, [fitActive]);

  // The widget of a tab, once its host element is there.
  const attach = useCallback(
    async (id: string) => {
      const host = hosts.current.get(id);
      const r = rt(id);
      if (!host || r.term || r.closed) return;
      let mods: XtermModules;
      try {
        mods = await loadXterm();
      } catch {
        setWidgetFailed(true);
        return;
      }
      if (r.closed || r.term) return;
      try {
        const term = new mods.Terminal({
          cursorBlink: true,
          convertEol: false,
          fontSize: 12,
          lineHeight: 1.35,
          fontFamily: "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace",
          scrollback: 2000,
          theme: themeRef.current === "dark" ? DARK : LIGHT,
        });
        const fit = new mods.FitAddon();
        term.loadAddon(fit);
        term.open(host);
        term.onData((d) => input(id, d));
        r.term = term;
        r.fit = fit;
        if (r.plain) term.write(r.plain.replace(/\n/g, "\r\n"));
        r.plain = "";
        if (id === activeRef.current) {
          fitActive();
          requestAnimationFrame(fitActive);
        }
      } catch {
        setWidgetFailed(true);
      }
    },
    [fitActive, input],
  );

  const startStream = useCallback(
    (tab: Tab) => {
      if (tab.nodeId === null) return;
      const ptyId = tab.nodeId;
      const r = rt(tab.id);
      const stream = new PtyStream({
        call: (data) => node.call("pty.data", { id: ptyId, data }),
        hidden: () => !visibleRef.current || document.hidden || tab.id !== activeRef.current,
        sink: {
          write: (bytes, done) => {
            // Counted on the host element for the browser test's figures.
            const host = hosts.current.get(tab.id);
            if (host) host.dataset.bytes = String(Number(host.dataset.bytes ?? 0) + bytes.length);
            write(tab.id, bytes, done);
          },
          skipped: () => {
            const host = hosts.current.get(tab.id);
            if (host) host.dataset.skips = String(Number(host.dataset.skips ?? 0) + 1);
            write(tab.id, `\r\n${DIM(t("context.terminal.outputSkipped"))}\r\n`);
          },
          error: (text) => write(tab.id, `\r\n${RED(text)}\r\n`),
          ended: (reason) => {
            write(tab.id, `\r\n${DIM(t("context.terminal.endedNotice"))}\r\n`);
            dispatch({ type: "ended", id: tab.id, reason });
          },
        },
      });
      r.stream = stream;
      stream.start();
    },
    [node, write],
  );

  const openTab = useCallback(async () => {
    if (opening.current) return;
    opening.current = true;
    try {
      // Numbers go on after closed tabs, so no two tabs share a title.
      const n = openedRef.current + 1;
      openedRef.current = n;
      const active = runtimes.current.get(activeRef.current)?.term;
      const cols = active?.cols;
      const rows = active?.rows;
      let tab = newTab(n, null, cols, rows);
      if (live) {
        const o = await node.call("pty.open", {
          dir: workdir, argv: SHELL_ARGV, cols: tab.cols, rows: tab.rows, human_takeover: false,
        });
        if (o.error || !o.result || typeof o.result.id !== "string") {
          rt(tab.id).plain = "";
          dispatch({ type: "added", tab: { ...tab, ended: o.error ?? "pty.open: no terminal id" } });
          write(tab.id, RED(`pty.open: ${o.error ?? "no terminal id"}`) + "\r\n");
          return;
        }
        tab = { ...tab, nodeId: o.result.id };
        rt(tab.id).sent = { cols: tab.cols, rows: tab.rows };
        dispatch({ type: "added", tab });
        startStream(tab);
      } else {
        dispatch({ type: "added", tab });
        write(tab.id, `${DIM(t("context.terminal.localPreview"))}\r\n$ `);
      }
    } finally {
      opening.current = false;
    }
  }, [live, node, startStream, workdir, write]);

  const closeNode = useCallback(
    (tab: Tab) => {
      const r = runtimes.current.get(tab.id);
      if (r) {
        r.closed = true;
        r.stream?.stop();
        r.term?.dispose();
        runtimes.current.delete(tab.id);
      }
      if (tab.nodeId !== null && tab.ended === null) void node.call("pty.close", { id: tab.nodeId });
    },
    [node],
  );

  const closeTab = (tab: Tab) => {
    closeNode(tab);
    hosts.current.delete(tab.id);
    dispatch({ type: "closed", id: tab.id });
  };

  // The first terminal: opened when the tab is first shown and the node
  // answers (a local preview tab meanwhile when there is no node).
  useEffect(() => {
    if (!visible || state.tabs.some((x) => x.nodeId !== null && x.ended === null)) return;
    if (live) {
      // Local preview tabs give way to the node's terminal.
      for (const tab of tabsRef.current) if (tab.nodeId === null) closeTab(tab);
      void openTab();
    } else if (state.tabs.length === 0) {
      void openTab();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [live, visible]);

  // Every node terminal goes when the panel does, and when the page unloads.
  useEffect(() => {
    const closeAll = () => {
      for (const tab of tabsRef.current) closeNode(tab);
    };
    window.addEventListener("pagehide", closeAll);
    return () => {
      window.removeEventListener("pagehide", closeAll);
      closeAll();
    };
  }, [closeNode]);

  // Widgets for new tabs; the active one fitted when shown.
  useEffect(() => {
    for (const tab of state.tabs) void attach(tab.id);
  }, [state.tabs, attach]);
  useEffect(() => {
    if (visible) scheduleFit();
    const r = runtimes.current.get(state.active);
    if (visible) r?.term?.focus();
  }, [state.active, visible, scheduleFit]);
  useEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(scheduleFit);
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (fitFrame.current) cancelAnimationFrame(fitFrame.current);
      fitFrame.current = 0;
    };
  }, [scheduleFit]);
  useEffect(() => {
    for (const r of runtimes.current.values()) if (r.term) r.term.options.theme = theme === "dark" ? DARK : LIGHT;
  }, [theme]);

  const active = state.tabs.find((x) => x.id === state.active);
  const activeRt = active ? runtimes.current.get(active.id) : undefined;

  const ctrlC = async () => {
    if (!active || active.ended !== null) return;
    write(active.id, `\r\n${RED("^C (SIGINT)")}\r\n`);
    if (active.nodeId === null) return;
    const o = await node.call("pty.signal", { id: active.nodeId, signal: "SIGINT" });
    if (o.error) write(active.id, `${RED(`pty.signal: ${errorText(o.error)}`)}\r\n`);
  };

  const run = (e: FormEvent) => {
    e.preventDefault();
    if (!active) return;
    if (!active.humanTakeover) {
      notice(active.id);
      return;
    }
    const cmd = command.trim();
    if (cmd === "") return;
    input(active.id, cmd + "\r");
    setCommand("");
  };

  return (
    <div className="flex h-full min-h-0 flex-col gap-2" data-testid="terminal-tab" data-cols={active?.cols} data-rows={active?.rows}>
      <div className="flex flex-wrap items-center gap-1 text-xs">
        <div role="tablist" aria-label={t("context.terminal.tabsLabel")} className="flex flex-wrap gap-1">
          {state.tabs.map((tab) => (
            <span key={tab.id} className={`flex items-center rounded-md border ${tab.id === state.active ? "border-indigo-400 bg-indigo-50" : "border-slate-300"}`}>
              <button
                role="tab"
                aria-selected={tab.id === state.active}
                tabIndex={tab.id === state.active ? 0 : -1}
                className="px-2 py-1"
                onClick={() => dispatch({ type: "activated", id: tab.id })}
                data-terminal={tab.id}
                data-node-id={tab.nodeId ?? ""}
                data-ended={tab.ended === null ? undefined : "1"}
              >
                {tab.title}
                {tab.ended !== null && " ✕"}
              </button>
              {state.tabs.length > 1 && (
                <button aria-label={`${t("context.terminal.closeTabLabel")} ${tab.title}`} className="px-1" onClick={() => closeTab(tab)}>
                  <X size={12} />
                </button>
              )}
            </span>
          ))}
        </div>
        <button className="flex items-center gap-1 rounded-md border border-slate-300 px-2 py-1" onClick={() => void openTab()}>
          <Plus size={12} /> {t("context.terminal.newTabBtn")}
        </button>
        <button
          className="flex items-center gap-1 rounded-md border border-red-300 px-2 py-1 text-red-700"
          onClick={() => void ctrlC()}
          disabled={!active || active.ended !== null}
        >
          <Square size={12} /> {t("context.terminal.sendCtrlCBtn")}
        </button>
        <button
          role="switch"
          aria-checked={active?.humanTakeover ?? false}
          className={`rounded-md border px-2 py-1 ${active?.humanTakeover ? "border-emerald-400 text-emerald-800" : "border-amber-400 text-amber-800"}`}
          onClick={() => {
            if (!active) return;
            dispatch({ type: "takeover", id: active.id });
            if (activeRt) activeRt.noticeAt = null;
          }}
          disabled={!active}
        >
          {active?.humanTakeover ? t("context.terminal.humanLockOn") : t("context.terminal.humanLockOff")}
        </button>
        <span className="ml-auto text-slate-600" data-testid="terminal-size">
          {t("context.terminal.sizeLabel")}: {active ? `${active.cols}×${active.rows}` : "—"}
        </span>
      </div>
      {!live && <p className="text-xs text-slate-600">{t("context.terminal.localPreview")}</p>}
      {widgetFailed && <p className="text-xs text-amber-800">{t("context.terminal.widgetUnavailable")}</p>}
      <div ref={body} className="relative min-h-[12rem] flex-1 overflow-hidden rounded-md border border-slate-300" data-plain={plainTick}>
        {state.tabs.map((tab) => (
          <div
            key={tab.id}
            ref={(el) => {
              if (el) hosts.current.set(tab.id, el);
            }}
            className="absolute inset-0 p-1"
            style={{ display: tab.id === state.active ? "block" : "none", background: theme === "dark" ? "#090b12" : "#f8fafc" }}
            data-terminal-host={tab.id}
          >
            {widgetFailed && (
              <pre className="h-full overflow-auto whitespace-pre-wrap text-xs">{runtimes.current.get(tab.id)?.plain ?? ""}</pre>
            )}
          </div>
        ))}
      </div>
      <form className="flex gap-1" onSubmit={run}>
        <input
          className="min-w-0 flex-1 rounded-md border border-slate-300 px-2 py-1 font-mono text-xs"
          placeholder={t("context.terminal.commandPlaceholder")}
          aria-label={t("context.terminal.commandPlaceholder")}
          value={command}
          onChange={(e) => setCommand(e.target.value)}
          disabled={!active?.humanTakeover || active.ended !== null}
        />
        <button type="submit" className="rounded-md border border-slate-400 px-3 py-1 text-xs" disabled={!active?.humanTakeover || active.ended !== null}>
          {t("context.terminal.runBtn")}
        </button>
      </form>
    </div>
  );
}
