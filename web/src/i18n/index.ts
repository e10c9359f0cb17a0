// Every text the interface shows, looked up by key in the current
// language's dictionary. The screens join texts and values themselves (no
// placeholders): word order is the dictionary's business only within one
// text.

import { createContext, useContext } from "react";
import type { Language } from "./languages";
import en, { type Dictionary, type TextKey } from "./locales/en";
import de from "./locales/de";
import es from "./locales/es";
import fr from "./locales/fr";
import id from "./locales/id";
import it from "./locales/it";
import ja from "./locales/ja";
import ko from "./locales/ko";
import mn from "./locales/mn";
import pt from "./locales/pt";
import ru from "./locales/ru";
import tr from "./locales/tr";
import vi from "./locales/vi";
import zhCN from "./locales/zh-CN";
import zhTW from "./locales/zh-TW";

export type { TextKey } from "./locales/en";

export const DICTIONARIES: Record<Language, Dictionary> = {
  en, "zh-CN": zhCN, "zh-TW": zhTW, ja, ko, fr, de, es, pt, it, ru, mn, vi, id, tr,
};

let current: Language = "en";

// Selects the language of later lookups.
export function setLanguage(code: Language): void {
  current = code in DICTIONARIES ? code : "en";
}

export function currentLanguage(): Language {
  return current;
}

// The text for key in the current language.
export function t(key: TextKey): string {
  return DICTIONARIES[current][key] ?? en[key];
}

// The window's title: the product in the current language.
export function applyTitle(doc: Document): void {
  doc.title = `${t("brand.name")} · ${t("brand.subtitle")}`;
}

// The language the page shows; a component that skips re-rendering with
// its parent (memo) reads it so a language change still reaches it.
export const LanguageContext = createContext<Language>("en");
export function useLanguage(): Language {
  return useContext(LanguageContext);
}

export const englishTexts: Readonly<Dictionary> = en;
