// The browser tab: the preview address (checked before anything is sent to
// the shell), the shell's preview window, the design-mode switch, the
// preview canvas with its sample elements, and the inspector's record of the
// element shown, which can go to the bot after the operator has read it.

import { type Dispatch, type FormEvent, type KeyboardEvent, type MouseEvent, useEffect, useState } from "react";
import { ExternalLink, Send, X } from "lucide-react";
import { errorText } from "../desktop/client";
import { SAMPLES, type InspectedElement, designContextPrompt, recordFromElement, safeColour } from "../context/inspect";
import { type PanelAction, type PanelState, shownRecord } from "../context/panel";
import { checkPreviewUrl } from "../context/preview";
import { t } from "../i18n";
import { useContextPanelEnv } from "./contextPanelEnv";

export function BrowserTab({ state, dispatch }: { state: PanelState; dispatch: Dispatch<PanelAction> }) {
  const env = useContextPanelEnv();
  const { client } = env;
  const [draft, setDraft] = useState(state.previewUrl);
  const [error, setError] = useState<string | null>(null);
  const [review, setReview] = useState<string | null>(null);
  useEffect(() => setDraft(state.previewUrl), [state.previewUrl]);

  const checked = () => {
    const c = checkPreviewUrl(draft);
    if (!c.ok) {
      setError(t("context.browser.blockedUrlError"));
      return null;
    }
    setError(null);
    dispatch({ type: "previewUrl", url: c.normalized });
    return c.normalized;
  };

  const go = async (e: FormEvent) => {
    e.preventDefault();
    const url = checked();
    if (!url || !state.windowOpen || !client.hasShell) return;
    try {
      const st = await client.navigateQuibWebview(url);
      if (st) dispatch({ type: "windowOpen", open: st.open });
    } catch (err) {
      setError(errorText(err) || t("context.browser.blockedUrlError"));
    }
  };

  const openWindow = async () => {
    const url = checked();
    if (!url) return;
    try {
      const st = await client.openQuibWebview(url);
      dispatch({ type: "windowOpen", open: st ? st.open : true });
    } catch (err) {
      setError(errorText(err) || t("context.browser.blockedUrlError"));
    }
  };

  const closeWindow = () => {
    void client.closeQuibWebview().catch(() => {});
    dispatch({ type: "windowOpen", open: false });
  };

  const toggleDesign = () => {
    const on = !state.designMode;
    dispatch({ type: "designMode", on });
    if (state.windowOpen && client.hasShell) void client.triggerQuibInspect(on).catch(() => {});
  };

  const inspectSample = (e: MouseEvent<HTMLElement> | KeyboardEvent<HTMLElement>, id: string) => {
    e.preventDefault();
    if (!state.designMode) return;
    let record: InspectedElement | null = null;
    try {
      record = recordFromElement(e.currentTarget, env.theme, (el) => getComputedStyle(el));
    } catch {
      record = null;
    }
    dispatch({ type: "sampleClicked", id, record });
  };

  const record = shownRecord(state, env.theme);
  return (
    <div className="flex flex-col gap-3 text-sm" data-testid="browser-tab">
      <form className="flex items-end gap-2" onSubmit={go}>
        <label className="flex flex-1 flex-col gap-1 text-xs text-slate-600">
          {t("context.browser.urlLabel")}
          <input
            className="rounded-md border border-slate-400 px-2 py-1 font-mono text-sm text-slate-900"
            value={draft}
            spellCheck={false}
            onChange={(e) => setDraft(e.target.value)}
          />
        </label>
        <button type="submit" className="rounded-md border border-slate-400 px-3 py-1">
          {t("context.browser.goBtn")}
        </button>
      </form>
      {error && (
        <p role="alert" className="rounded-md bg-red-50 px-2 py-1 text-red-900" data-testid="browser-error">
          {error}
        </p>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <button className="flex items-center gap-1 rounded-md border border-slate-400 px-2 py-1" onClick={openWindow}>
          <ExternalLink size={14} /> {t("v2.quibNative.openWebviewBtn")}
        </button>
        {state.windowOpen && (
          <button className="flex items-center gap-1 rounded-md border border-slate-400 px-2 py-1" onClick={closeWindow}>
            <X size={14} /> {t("v2.quibNative.closeWebviewBtn")}
          </button>
        )}
        <button
          role="switch"
          aria-checked={state.designMode}
          onClick={toggleDesign}
          className={`rounded-full px-3 py-1 text-xs font-medium ${state.designMode ? "bg-indigo-600 text-white" : "bg-slate-200 text-slate-700"}`}
        >
          {state.designMode ? t("context.browser.quibToggleOn") : t("context.browser.quibToggleOff")}
        </button>
      </div>
      {state.windowOpen && <p className="text-xs text-slate-700">{t("v2.quibNative.webviewOpenNote")}</p>}
      <p className="text-xs text-slate-600">{t("context.browser.quibHint")}</p>

      <figure className="rounded-lg border border-slate-200 p-3" data-testid="preview-canvas">
        <figcaption className="mb-2 flex items-center justify-between text-xs text-slate-600">
          <span>{t("context.browser.previewCanvasTitle")}</span>
          <span className="truncate font-mono">{state.previewUrl}</span>
        </figcaption>
        <div className="flex flex-wrap items-start gap-3">
          {SAMPLES.map((s) => {
            const c = s.colours[env.theme];
            const style = { backgroundColor: c.background, color: c.foreground, borderColor: c.border, outlineColor: c.accent };
            // The samples carry no live-region roles here (the inspector
            // takes each role from its sample): the canvas only pictures a
            // page, it announces nothing.
            const props = {
              "data-quib": s.id,
              className: `${s.classes.join(" ")} cursor-crosshair border`,
              style,
              tabIndex: 0,
              onClick: (e: MouseEvent<HTMLElement>) => inspectSample(e, s.id),
              onKeyDown: (e: KeyboardEvent<HTMLElement>) => {
                if (s.tag !== "button" && (e.key === "Enter" || e.key === " ")) inspectSample(e, s.id);
              },
            };
            if (s.tag === "button") return <button key={s.id} type="button" {...props}>{s.label}</button>;
            if (s.tag === "span") return <span key={s.id} {...props}>{s.label}</span>;
            if (s.tag === "aside") return <aside key={s.id} {...props}>{s.label}</aside>;
            return <div key={s.id} {...props}>{s.label}</div>;
          })}
        </div>
      </figure>

      <Inspector record={record} />

      <button
        className="orv-cta-primary flex items-center justify-center gap-1 rounded-md bg-indigo-600 px-3 py-1.5 font-medium text-white"
        onClick={() => setReview(designContextPrompt(record, state.previewUrl))}
      >
        <Send size={14} /> {t("context.browser.sendDesignToBotBtn")}
      </button>
      {review !== null && (
        <div className="rounded-md border border-amber-300 bg-amber-50 p-2" data-testid="design-review">
          <p className="mb-1 text-xs font-medium text-amber-900">{t("context.browser.reviewHeading")}</p>
          <pre className="max-h-48 overflow-auto whitespace-pre-wrap break-all rounded bg-white p-2 font-mono text-xs">{review}</pre>
          <div className="mt-2 flex justify-end gap-2">
            <button className="rounded-md border border-slate-400 px-2 py-1" onClick={() => setReview(null)}>
              {t("context.browser.cancelBtn")}
            </button>
            <button
              className="rounded-md bg-indigo-600 px-2 py-1 font-medium text-white"
              onClick={() => {
                env.sendToBot(review);
                setReview(null);
              }}
            >
              {t("nav.sendToBotBtn")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function Row({ name, value }: { name: string; value: string }) {
  return (
    <div className="flex gap-2">
      <dt className="w-24 shrink-0 text-slate-600">{name}</dt>
      <dd className="min-w-0 break-all font-mono">{value}</dd>
    </div>
  );
}

function Inspector({ record: r }: { record: InspectedElement }) {
  const badge =
    r.source === "shell_webview" ? t("v2.quibNative.sourceWebviewBadge") : r.source === "dom_computed" ? t("v2.quibNative.sourceDomBadge") : t("context.browser.presetBadge");
  const swatch = (colour: string) => (
    <span
      aria-hidden="true"
      className="inline-block h-3 w-3 shrink-0 rounded-sm border border-slate-300"
      style={safeColour(colour) ? { backgroundColor: colour } : undefined}
    />
  );
  return (
    <div className="rounded-lg border border-slate-200 p-3 text-xs" data-testid="inspector" data-source={r.source} data-element={r.id}>
      <div className="mb-2 flex items-center gap-2">
        <span className="font-semibold">{r.label}</span>
        <span className="truncate font-mono text-slate-600">{r.selector}</span>
        <span className="ml-auto shrink-0 rounded-full bg-slate-100 px-2 py-0.5">{badge}</span>
      </div>
      <h3 className="mt-2 font-medium">{t("context.browser.oklchHeading")}</h3>
      <dl className="mt-1 space-y-0.5">
        {(["background", "foreground", "border", "accent"] as const).map((k) => (
          <div key={k} className="flex items-center gap-2">
            {swatch(r.oklch[k])}
            <dt className="w-20 shrink-0 text-slate-600">{k}</dt>
            <dd className="font-mono">{r.oklch[k]}</dd>
            {k !== "border" && <dd className="ml-auto font-mono text-slate-600">{r.hexPreview[k]}</dd>}
          </div>
        ))}
      </dl>
      <p className="mt-1">
        {t("context.browser.contrastLabel")}: <span className="font-mono">{r.contrastRatio}</span>
      </p>
      <h3 className="mt-2 font-medium">{t("context.browser.tailwindHeading")}</h3>
      <ul className="mt-1 flex flex-wrap gap-1">
        {r.tailwindClasses.map((c, i) => (
          <li key={`${i}-${c}`} className="rounded bg-slate-100 px-1.5 py-0.5 font-mono">
            {c}
          </li>
        ))}
      </ul>
      <h3 className="mt-2 font-medium">{t("context.browser.typographyHeading")}</h3>
      <dl className="mt-1 space-y-0.5">
        <Row name="font-family" value={r.typography.fontFamily} />
        <Row name="font-size" value={r.typography.fontSize} />
        <Row name="font-weight" value={r.typography.fontWeight} />
        <Row name="line-height" value={r.typography.lineHeight} />
        <Row name="letter-spacing" value={r.typography.letterSpacing} />
      </dl>
      <h3 className="mt-2 font-medium">{t("context.browser.spacingHeading")}</h3>
      <dl className="mt-1 space-y-0.5">
        <Row name="padding" value={r.spacing.padding} />
        <Row name="gap" value={r.spacing.gap} />
        <Row name="radius" value={r.spacing.radius} />
        <Row name="size" value={r.spacing.dimensions} />
      </dl>
      <h3 className="mt-2 font-medium">{t("context.browser.nimbMappingHeading")}</h3>
      <p className="mt-1 font-mono">
        {r.nimbMapping.packageName} → {r.nimbMapping.component}
      </p>
      <p className="break-all font-mono text-slate-600">{r.nimbMapping.propsHint}</p>
    </div>
  );
}
