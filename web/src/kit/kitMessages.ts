// The kit's own texts for the page's language: English and Simplified
// Chinese are complete and built in; the other thirteen languages have a
// few built-in overrides and a language pack, loaded when the page shows
// the language, whose messages are merged over them. A text no layer gives
// stays English.

import { createContext, useContext } from "react";
import type { Language } from "../i18n/languages";
import type { KitPack } from "./lookup";
import en, { type KitMessages, type KitOverrides } from "./messages/en";
import zhCN from "./messages/zh-CN";
import { BUILT_IN_OVERRIDES, type PackLanguage } from "./messages/overrides";

export type { KitMessages } from "./messages/en";
export const englishKit: KitMessages = en;

// Every string of base, taken from the last layer that has a non-empty
// string under the same name; names base does not have are ignored, so a
// pack cannot add texts or change their shape.
function mergeInto(base: Record<string, unknown>, layers: unknown[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(base)) {
    const at = layers.map((l) => (typeof l === "object" && l !== null ? (l as Record<string, unknown>)[k] : undefined));
    if (typeof v === "string") {
      const found = at.reduce<string>((cur, x) => (typeof x === "string" && x.trim() !== "" ? x : cur), v);
      out[k] = found;
    } else {
      out[k] = mergeInto(v as Record<string, unknown>, at);
    }
  }
  return out;
}

export function mergeKitMessages(base: KitMessages, ...layers: (KitOverrides | Record<string, unknown> | undefined)[]): KitMessages {
  return mergeInto(base as unknown as Record<string, unknown>, layers) as unknown as KitMessages;
}

export function isPackLanguage(code: string): code is PackLanguage {
  return code in BUILT_IN_OVERRIDES;
}

// The kit's texts for a language, with its pack when one has been loaded.
export function kitMessagesFor(code: Language, pack?: KitPack): KitMessages {
  if (code === "en") return en;
  if (code === "zh-CN") return mergeKitMessages(en, zhCN);
  if (!isPackLanguage(code)) return en;
  return mergeKitMessages(en, BUILT_IN_OVERRIDES[code], pack?.messages);
}

// Fills the kit's "{name}" places.
export function formatKit(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (all, name: string) => (name in values ? String(values[name]) : all));
}

// A pack's texts are written in the order of the English groups; the pack
// carries them as messages and as phrases (English text → translation) for
// the lookup of kit texts the screens pass in English.
export function definePack(p: {
  common: string[];
  status: string[];
  actions: string[];
  patterns: [string, string][];
}): KitPack {
  const messages: Record<string, Record<string, string>> = {};
  const phrases: [string, string][] = [];
  const seen = new Set<string>();
  for (const group of ["common", "status", "actions"] as const) {
    const english = en[group] as Record<string, string>;
    const texts = p[group];
    messages[group] = {};
    Object.keys(english).forEach((key, i) => {
      const text = texts[i];
      if (typeof text !== "string" || text === "") return;
      messages[group][key] = text;
      if (!seen.has(english[key])) {
        seen.add(english[key]);
        phrases.push([english[key], text]);
      }
    });
  }
  return { messages, phrases, patterns: p.patterns };
}

// One loader per pack: each is its own file of the build, fetched only when
// the page shows its language.
const LOADERS: Record<PackLanguage, () => Promise<{ default: KitPack }>> = {
  "zh-TW": () => import("./packs/locale-zh-TW"),
  ja: () => import("./packs/locale-ja"),
  ko: () => import("./packs/locale-ko"),
  fr: () => import("./packs/locale-fr"),
  de: () => import("./packs/locale-de"),
  es: () => import("./packs/locale-es"),
  pt: () => import("./packs/locale-pt"),
  it: () => import("./packs/locale-it"),
  ru: () => import("./packs/locale-ru"),
  mn: () => import("./packs/locale-mn"),
  vi: () => import("./packs/locale-vi"),
  id: () => import("./packs/locale-id"),
  tr: () => import("./packs/locale-tr"),
};

const loaded = new Map<PackLanguage, Promise<KitPack | undefined>>();

// The language's pack, or undefined for English, Simplified Chinese and a
// pack that failed to load (the built-in texts then stand; a later call
// tries again).
export function loadKitPack(code: Language, loaders: Partial<Record<PackLanguage, () => Promise<{ default: KitPack }>>> = LOADERS): Promise<KitPack | undefined> {
  if (!isPackLanguage(code)) return Promise.resolve(undefined);
  const load = loaders[code];
  if (!load) return Promise.resolve(undefined);
  const known = loaders === LOADERS ? loaded.get(code) : undefined;
  if (known) return known;
  const p = load().then(
    (m) => m.default,
    () => {
      loaded.delete(code);
      return undefined;
    },
  );
  if (loaders === LOADERS) loaded.set(code, p);
  return p;
}

export const KitContext = createContext<KitMessages>(en);
export function useKit(): KitMessages {
  return useContext(KitContext);
}
