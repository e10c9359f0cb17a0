// The kit's text lookup for languages other than English and Simplified
// Chinese: a language pack of phrases (English → translation) and patterns
// (English templates with numbered places "{0}", "{1}"), tried in this
// order: the exact phrase, the trimmed phrase (keeping the surrounding
// white space), each pattern (its captured parts looked up as phrases),
// then a split on " · ", " / " or ": " into two to four parts of which at
// least one translates. Anything else stays English.

export interface KitPack {
  messages?: Record<string, unknown>;
  phrases: [string, string][] | Record<string, string>;
  patterns: [string, string][];
}

// Longer texts and addresses are never split: a piece of a sentence or of
// a URL translated alone would change its meaning.
export const SPLIT_LIMIT = 140;
const SEPARATORS = [" · ", " / ", ": "];

interface Compiled {
  phrases: Map<string, string>;
  patterns: { re: RegExp; out: string }[];
}

const compiled = new WeakMap<KitPack, Compiled>();

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function compile(pack: KitPack): Compiled {
  let c = compiled.get(pack);
  if (c) return c;
  const entries = Array.isArray(pack.phrases) ? pack.phrases : Object.entries(pack.phrases);
  c = {
    phrases: new Map(entries),
    patterns: pack.patterns.map(([from, out]) => {
      // Literal text is escaped; each {n} captures one part.
      const source = from
        .split(/(\{\d+\})/)
        .map((piece) => (/^\{\d+\}$/.test(piece) ? `(?<p${piece.slice(1, -1)}>.+?)` : escapeRegExp(piece)))
        .join("");
      return { re: new RegExp(`^${source}$`, "s"), out };
    }),
  };
  compiled.set(pack, c);
  return c;
}

function phrase(c: Compiled, text: string): string | undefined {
  const exact = c.phrases.get(text);
  if (exact !== undefined) return exact;
  const trimmed = text.trim();
  if (trimmed === text || trimmed === "") return undefined;
  const found = c.phrases.get(trimmed);
  if (found === undefined) return undefined;
  const start = text.indexOf(trimmed);
  return text.slice(0, start) + found + text.slice(start + trimmed.length);
}

function pattern(c: Compiled, text: string): string | undefined {
  for (const p of c.patterns) {
    const m = p.re.exec(text);
    if (!m) continue;
    return p.out.replace(/\{(\d+)\}/g, (all, n: string) => {
      const part = m.groups?.[`p${n}`];
      return part === undefined ? all : (phrase(c, part) ?? part);
    });
  }
  return undefined;
}

// The translation of text in pack, or text itself.
export function kitLookup(text: string, pack: KitPack | undefined): string {
  if (!pack) return text;
  const c = compile(pack);
  const direct = phrase(c, text) ?? pattern(c, text);
  if (direct !== undefined) return direct;
  if (text.length > SPLIT_LIMIT || text.includes("://")) return text;
  for (const sep of SEPARATORS) {
    if (!text.includes(sep)) continue;
    const parts = text.split(sep);
    if (parts.length < 2 || parts.length > 4) continue;
    const translated = parts.map((p) => phrase(c, p) ?? pattern(c, p));
    if (translated.every((x) => x === undefined)) continue;
    return parts.map((p, i) => translated[i] ?? p).join(sep);
  }
  return text;
}
