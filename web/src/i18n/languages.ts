// The fifteen languages of the interface, the tag rules that pick one, and
// how a choice is applied to the document and remembered.

export const LANGUAGES = [
  { code: "en", native: "English", short: "EN", english: "English" },
  { code: "zh-CN", native: "简体中文", short: "中文", english: "Simplified Chinese" },
  { code: "zh-TW", native: "繁體中文", short: "繁體", english: "Traditional Chinese" },
  { code: "ja", native: "日本語", short: "JA", english: "Japanese" },
  { code: "ko", native: "한국어", short: "KO", english: "Korean" },
  { code: "fr", native: "Français", short: "FR", english: "French" },
  { code: "de", native: "Deutsch", short: "DE", english: "German" },
  { code: "es", native: "Español", short: "ES", english: "Spanish" },
  { code: "pt", native: "Português", short: "PT", english: "Portuguese" },
  { code: "it", native: "Italiano", short: "IT", english: "Italian" },
  { code: "ru", native: "Русский", short: "RU", english: "Russian" },
  { code: "mn", native: "Монгол", short: "MN", english: "Mongolian" },
  { code: "vi", native: "Tiếng Việt", short: "VI", english: "Vietnamese" },
  { code: "id", native: "Bahasa Indonesia", short: "ID", english: "Indonesian" },
  { code: "tr", native: "Türkçe", short: "TR", english: "Turkish" },
] as const;

export type Language = (typeof LANGUAGES)[number]["code"];

export const LOCALE_ITEM = "brannoc_locale";
export const THEME_ITEM = "brannoc_theme";

const SELF = new Set(["en", "ja", "ko", "fr", "de", "es", "pt", "it", "ru", "mn", "vi", "tr"]);

// The language a tag names ("pt-BR" is Portuguese, "zh_Hant" Traditional
// Chinese, "in" the old code of Indonesian), or null.
export function normaliseLanguage(tag: string | null | undefined): Language | null {
  if (typeof tag !== "string") return null;
  const parts = tag.trim().replaceAll("_", "-").toLowerCase().split("-");
  const first = parts[0];
  if (first === "zh") return parts.some((p) => p === "tw" || p === "hk" || p === "mo" || p === "hant") ? "zh-TW" : "zh-CN";
  if (first === "id" || first === "in") return "id";
  return SELF.has(first) ? (first as Language) : null;
}

// Storage that may refuse (private modes, a shell without storage): every
// error is ignored.
export interface ItemStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readItem(store: ItemStore | undefined, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(store: ItemStore | undefined, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    /* the choice holds for this page only */
  }
}

export function pageStorage(): ItemStore | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

// The first segment of the path, then the lang query parameter, then the
// stored choice, then English.
export function initialLanguage(location: { pathname: string; search: string }, store: ItemStore | undefined): Language {
  const segment = location.pathname.split("/").filter((s) => s !== "")[0];
  return (
    normaliseLanguage(segment) ??
    normaliseLanguage(new URLSearchParams(location.search).get("lang")) ??
    normaliseLanguage(readItem(store, LOCALE_ITEM)) ??
    "en"
  );
}

// Sets the document's language and direction, the cookie and the stored
// item.
export function applyLanguage(code: Language, doc: Document, store: ItemStore | undefined): void {
  doc.documentElement.lang = code;
  doc.documentElement.dir = "ltr";
  try {
    doc.cookie = `${LOCALE_ITEM}=${encodeURIComponent(code)}; path=/; max-age=31536000; SameSite=Lax`;
  } catch {
    /* a scheme without cookies */
  }
  writeItem(store, LOCALE_ITEM, code);
}

export type Theme = "light" | "dark";

// The theme query parameter, then the stored choice, then light.
export function initialTheme(location: { search: string }, store: ItemStore | undefined): Theme {
  const q = new URLSearchParams(location.search).get("theme");
  if (q === "dark" || q === "light") return q;
  const s = readItem(store, THEME_ITEM);
  return s === "dark" || s === "light" ? s : "light";
}

export const THEME_BACKGROUND: Record<Theme, string> = { dark: "#090a0f", light: "#fafbfd" };

export function applyTheme(theme: Theme, doc: Document, store: ItemStore | undefined): void {
  const el = doc.documentElement;
  el.classList.toggle("dark", theme === "dark");
  el.dataset.theme = theme;
  el.style.colorScheme = theme;
  el.style.backgroundColor = THEME_BACKGROUND[theme];
  writeItem(store, THEME_ITEM, theme);
}
