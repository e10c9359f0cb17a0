import { describe, expect, it } from "vitest";
import { DICTIONARIES, englishTexts } from ".";
import {
  LANGUAGES, LOCALE_ITEM, THEME_ITEM, type ItemStore, applyLanguage, applyTheme, initialLanguage, initialTheme, normaliseLanguage,
} from "./languages";

// Texts a translation may keep as they are in English: names, and words
// the language spells the same.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  "*": ["brand.name", "extra.contextTabShort.browser", "v23.server.modeCloud", "v23.server.customUrlPlaceholder"],
  fr: ["appServer.modeDirect", "extra.contextTabShort.tunnels"],
  es: ["settings.groups.general", "v23.accounts.daysSuffix"],
  pt: ["v23.accounts.daysSuffix"],
  de: ["nav.botsHeading", "app.botsUnit", "app.textLabel", "extra.contextTabShort.tunnels"],
};

function memoryStore(init: Record<string, string> = {}): ItemStore & { items: Map<string, string> } {
  const items = new Map(Object.entries(init));
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}
const refusing: ItemStore = {
  getItem: () => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("denied");
  },
};

// The interface's texts by group, as every dictionary must hold them;
// "a.b(c d)" stands for "a.b.c" and "a.b.d".
const REQUIRED = `locale
brand.(name subtitle sidecarConnected sidecarStandby workspaceMode codeMode emergencyStopBtn emergencyActiveBanner resumeOperatorBtn settingsBtn toggleTheme toggleContextPanel)
nav.(botsHeading squadsHeading collapseSidebar expandSidebar activeBotBadge composerPlaceholder sendToBotBtn sentToastPrefix desktopStatusHeading preventSleepLabel autostartLabel restartSidecarBtn)
work.tabs.(board computerUse appServer chat) work.lanes.(inbox active waiting review done)
work.(hitlBadge approveBtn rejectBtn smartTriageBadge smartTriageHint boardSubtitle moveNextBtn chatHeading chatEmptyHint)
context.tabs.(browser terminal files tunnels)
context.browser.(urlLabel goBtn quibToggleOn quibToggleOff quibHint blockedUrlError oklchHeading tailwindHeading typographyHeading spacingHeading nimbMappingHeading sendDesignToBotBtn previewCanvasTitle)
context.terminal.(newTabBtn sendCtrlCBtn humanLockOn humanLockOff commandPlaceholder runBtn sizeLabel)
context.files.(treeHeading diffHeading symlinkGuardBadge annotateHint annotationPlaceholder saveAnnotationBtn sendCommentsToBotBtn oldSide newSide)
context.tunnels.(heading blockedBadge openTunnelBtn closeTunnelBtn openInBrowserBtn activeTunnelBadge portSecurityNote)
computerUse.(heading subtitle trackSemantic trackVisual execpolicyHeading approveActionBtn denyActionBtn approvedBadge deniedBadge pendingBadge autoReadBadge simulateCaptchaBtn simulatePaymentBtn takeoverTitle takeoverBody humanResumeBtn scrubberLabel emergencyHaltedNote)
appServer.(heading subtitle modeLocalOnly modeDirect modeRelay modeAuto ipcIntactNote qrHeading qrSubtitle regenerateNonceBtn permissionsHeading devicesHeading revokeBtn revokedEmpty handoffHeading handoffBtn handoffModalTitle handoffOriginalLabel handoffSanitizedLabel handoffConfirmBtn handoffCancelBtn handoffCompletedToast piiRedactedSummary)
settings.(title closeBtn localeLabel themeLabel themeLight themeDark accessibilityLabel screenRecordingLabel hotkeyLabel permissionGranted permissionRequired messagingChannelsHeading devWorkToolsHeading builtInMcpsHeading cliPoolHeading tapInstallHint)
settings.groups.(general appServer osSafety cliAccounts mcps connectors)
extra.(cardsUnit botWelcomeMessage toggleOn toggleOff framePrefix cursorLabel activeModePrefix osGuidanceReady osGuidanceMissing nativeErrorPrefix emergencyHaltedBtn botControlReadOnlyNotice scrollBoardLeft scrollBoardRight)
extra.contextTabShort.(browser terminal files tunnels) extra.mcpScopes.(files git terminal browser tunnels accounts)
extra.cliSlotNotes.(thisMachine allMachines teamGateway)
extra.aria.(workspaceModeSwitch botsNavigation farwatchWorkspace primaryViews contextPanel contextViews closeTab pairingQrCode)
v2.hierarchy.(nodeLabel projectLabel worktreeLabel sessionLabel newSessionBtn cancelSessionBtn addProjectBtn)
v2.discovery.(bannerTitle cliReadySuffix importBtn importedToast dismissBtn)
v2.stream.(thinkingLabel toolCallLabel toolResultLabel failoverBadge costLabel runningBadge)
v2.git.(heading branchLabel stagedLabel unstagedLabel conflictsLabel mainGuardWarning commitPlaceholder commitBtn pushBtn createPrBtn prTitlePlaceholder runTestsBtn testsPassedBadge testsFailedBadge)
v2.quibNative.(openWebviewBtn closeWebviewBtn sourceDomBadge sourceWebviewBadge webviewOpenNote)
v2.computerUseNative.(probeAxBtn captureFrameBtn executeApprovedBtn liveCaptureLabel nativeDriverHint)
v23.server.(heading subtitle activeProfileBadge modeCloud modeSelfHosted modeLocalDirect modeCloudDesc modeSelfHostedDesc modeLocalDirectDesc customNameLabel customNamePlaceholder customUrlLabel customUrlPlaceholder directOnlyLabel addProfileBtn removeProfileBtn testConnectionBtn testingBtn testOkLabel testFailedLabel isolatedStorageNote qrEndpointBadge urlErrorEmpty urlErrorHttpsRequired urlErrorBlockedHost urlErrorInvalid)
v23.accounts.(heading subtitle securityBanner scopeThisMachine scopeAllMachines scopeTeamGateway summaryAvailable summaryExpiringSoon summaryCooldown expiringSoonBadge cooldownBadge exhaustedBadge activeBadge expiredBadge resetsInPrefix expiresInPrefix daysSuffix autoRenewLabel addPresetHeading presetSelectLabel slotLabelInput slotLabelPlaceholder expiryDaysInput addSlotBtn calibrateBtn saveCalibrationBtn cancelBtn planTierInput usedQuotaInput clearCooldownBtn emptyScopeHint peerFailoverHeading peerFailoverDesc peerFailoverRecommendation peerFailoverNoCredentialsNote)
v23.accounts.quotaKinds.(rolling_5h weekly monthly fast_requests usd_credit daily_budget)
v23.accounts.probeSources.(auto_probe header_429 manual_calibrated)`
  .split(/\s+(?![^(]*\))/)
  .flatMap((g) => {
    const m = /^(.*)\((.*)\)$/.exec(g);
    return m ? m[2].split(" ").map((k) => m[1] + k) : [g];
  });

describe("dictionaries", () => {
  it("hold the interface's texts by their names", () => {
    expect(REQUIRED).toHaveLength(293);
    expect(new Set(REQUIRED).size).toBe(293);
    const missing = REQUIRED.filter((k) => !(k in englishTexts));
    expect(missing).toEqual([]);
  });

  const keys = Object.keys(englishTexts).sort();
  it("list the fifteen languages in order, each with a dictionary", () => {
    expect(LANGUAGES.map((l) => l.code)).toEqual(["en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt", "it", "ru", "mn", "vi", "id", "tr"]);
    expect(Object.keys(DICTIONARIES).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
  });
  it.each(LANGUAGES.map((l) => l.code))("%s has every key, no empty text, and no English left untranslated", (code) => {
    const d = DICTIONARIES[code] as Record<string, string>;
    expect(Object.keys(d).sort()).toEqual(keys);
    expect(d.locale).toBe(code);
    for (const k of keys) expect([k, d[k].trim() !== ""]).toEqual([k, true]);
    if (code === "en") return;
    const allowed = new Set([...SAME_AS_ENGLISH["*"], ...(SAME_AS_ENGLISH[code] ?? [])]);
    const english = englishTexts as Record<string, string>;
    const same = keys.filter((k) => k !== "locale" && !allowed.has(k) && d[k].toLowerCase() === english[k].toLowerCase());
    expect(same).toEqual([]);
  });
});

describe("language", () => {
  it.each([
    ["de", "de"], ["DE", "de"], [" pt-BR ", "pt"], ["pt_PT", "pt"], ["zh", "zh-CN"], ["zh-Hans-CN", "zh-CN"], ["zh_Hant", "zh-TW"],
    ["zh-HK", "zh-TW"], ["zh-mo", "zh-TW"], ["zh-tw", "zh-TW"], ["in", "id"], ["id-ID", "id"], ["en-GB", "en"], ["mn-Cyrl", "mn"],
    ["xx", null], ["nl", null], ["", null], ["-", null],
  ])("normalises %j to %j", (tag, want) => {
    expect(normaliseLanguage(tag)).toBe(want);
  });

  it.each([
    ["the path's first segment first", "/de/index.html", "?lang=ja", "ru", "de"],
    ["then lang", "/index.html", "?lang=zh_Hant", "ru", "zh-TW"],
    ["then the stored item", "/", "?lang=xx", "ru", "ru"],
    ["a tag naming no language is passed over", "/xx/", "", "in", "id"],
    ["else English", "/", "", "", "en"],
  ])("initial language: %s", (_name, pathname, search, stored, want) => {
    const store = memoryStore(stored ? { [LOCALE_ITEM]: stored } : {});
    expect(initialLanguage({ pathname, search }, store)).toBe(want);
  });

  it("applies a language to the document, the cookie and the store; a refusing store is ignored", () => {
    const store = memoryStore();
    document.documentElement.dir = "rtl";
    applyLanguage("ja", document, store);
    expect(document.documentElement.lang).toBe("ja");
    expect(document.documentElement.dir).toBe("ltr");
    expect(document.cookie).toContain(`${LOCALE_ITEM}=ja`);
    expect(store.items.get(LOCALE_ITEM)).toBe("ja");
    applyLanguage("zh-TW", document, refusing);
    expect(document.cookie).toContain(`${LOCALE_ITEM}=zh-TW`);
    expect(initialLanguage({ pathname: "/", search: "" }, refusing)).toBe("en");
  });
});

describe("theme", () => {
  it.each([
    ["the query first", "?theme=dark", "light", "dark"],
    ["then the stored item", "", "dark", "dark"],
    ["a query naming no theme is passed over", "?theme=blue", "dark", "dark"],
    ["a stored value naming no theme is ignored", "", "solarized", "light"],
    ["else light", "", "", "light"],
  ])("initial theme: %s", (_name, search, stored, want) => {
    expect(initialTheme({ search }, memoryStore(stored ? { [THEME_ITEM]: stored } : {}))).toBe(want);
  });

  it("applies dark and back to light", () => {
    const store = memoryStore();
    const el = document.documentElement;
    applyTheme("dark", document, store);
    expect([el.classList.contains("dark"), el.dataset.theme, el.style.colorScheme, el.style.backgroundColor]).toEqual([
      true, "dark", "dark", "rgb(9, 10, 15)",
    ]);
    expect(store.items.get(THEME_ITEM)).toBe("dark");
    applyTheme("light", document, store);
    expect([el.classList.contains("dark"), el.dataset.theme, el.style.colorScheme, el.style.backgroundColor]).toEqual([
      false, "light", "light", "rgb(250, 251, 253)",
    ]);
    expect(store.items.get(THEME_ITEM)).toBe("light");
  });
});
