// Local redaction of a workspace snapshot before it leaves the machine:
// seven rules applied in order, each replacing every match and counting it.
// Every pattern starts only where a match can start (a look-behind or a
// literal prefix) and scans forward without nested repetition, so a long
// paste costs time in proportion to its length.

export type RedactionCategory = "private_key" | "bearer_token" | "jwt" | "api_key" | "email" | "phone" | "private_ip";

export interface RedactionFinding {
  category: RedactionCategory;
  count: number;
  replacement: string;
}

export interface RedactionResult {
  original: string;
  sanitized: string;
  findings: RedactionFinding[];
  totalRedacted: number;
}

const PEM_BEGIN = /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/g;
const PEM_END = /-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----/g;

// A PEM block from a private-key BEGIN line to the nearest private-key END
// line. Found by search rather than one lazy pattern: with no END after a
// BEGIN, no later BEGIN has one either, so the text is scanned once.
function redactPrivateKeys(text: string, replacement: string): [string, number] {
  let out = "";
  let at = 0;
  let count = 0;
  for (;;) {
    PEM_BEGIN.lastIndex = at;
    const begin = PEM_BEGIN.exec(text);
    if (!begin) break;
    PEM_END.lastIndex = begin.index + begin[0].length;
    const end = PEM_END.exec(text);
    if (!end) break;
    out += text.slice(at, begin.index) + replacement;
    at = end.index + end[0].length;
    count++;
  }
  return [out + text.slice(at), count];
}

const RULES: { category: RedactionCategory; replacement: string; re?: RegExp }[] = [
  { category: "private_key", replacement: "[REDACTED_PRIVATE_KEY]" },
  { category: "bearer_token", replacement: "Bearer [REDACTED_TOKEN]", re: /\bBearer\s+[A-Za-z0-9._~+/=-]{12,}/gi },
  {
    category: "jwt",
    replacement: "[REDACTED_JWT]",
    // Each segment begins where no segment character precedes it; "eyJ" is
    // the encoding of an opening brace and quote.
    re: /(?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g,
  },
  {
    category: "api_key",
    replacement: "[REDACTED_API_KEY]",
    re: new RegExp(
      [
        "sk-[A-Za-z0-9_-]{16,}", // AI provider secret keys (also project and admin forms)
        "gh[pousr]_[A-Za-z0-9]{20,}", // code host access tokens
        "github_pat_[A-Za-z0-9_]{20,}", // fine-grained personal tokens
        "[sr]k_(?:live|test)_[A-Za-z0-9]{12,}", // payment provider keys
        "xox[bpars]-[A-Za-z0-9-]{12,}", // chat workspace bot and user tokens
        "(?:AKIA|ASIA)[A-Z0-9]{16}", // cloud access key ids
      ]
        .map((p) => `\\b${p}\\b`)
        .join("|"),
      "g",
    ),
  },
  { category: "email", replacement: "[REDACTED_EMAIL]", re: /(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g },
  {
    category: "phone",
    replacement: "[REDACTED_PHONE]",
    re: /(?<!\w)(?:\+\d{1,3}[\s.-]?)?(?:\(\d{2,4}\)|\d{2,4})[\s.-]\d{3,4}[\s.-]\d{4}\b/g,
  },
  {
    category: "private_ip",
    replacement: "[REDACTED_PRIVATE_IP]",
    re: /\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3})\b/g,
  },
];

export function redact(original: string): RedactionResult {
  let text = original;
  const findings: RedactionFinding[] = [];
  for (const rule of RULES) {
    let count = 0;
    if (rule.re) {
      text = text.replace(rule.re, () => {
        count++;
        return rule.replacement;
      });
    } else {
      [text, count] = redactPrivateKeys(text, rule.replacement);
    }
    if (count > 0) findings.push({ category: rule.category, count, replacement: rule.replacement });
  }
  return { original, sanitized: text, findings, totalRedacted: findings.reduce((n, f) => n + f.count, 0) };
}

// The snapshot the dialog starts from. Every value in it is an obvious
// example (documentation addresses and domains, keys spelled EXAMPLE); the
// key prefixes are joined here so no scanner takes the file for a leak.
export const SAMPLE_SNAPSHOT = [
  "# Workspace snapshot for cloud handoff (example values)",
  "repo: orv-farwatch  branch: feature/pairing-qr",
  "operator: ops@example.com",
  "on-call: +1 555-010-0199",
  "build host: buildbox.local (10.0.4.12)",
  "public endpoint: 203.0.113.42",
  "OPENAI_API_KEY=" + "sk-" + "EXAMPLEEXAMPLEEXAMPLE0000",
  "STRIPE_KEY=" + "sk_" + "live_" + "EXAMPLE000000000000",
  "Authorization: " + "Bearer " + "EXAMPLE.TOKEN.000000000000",
  "active bot: Nimb-UI-Bot",
  "pending card: card-3 (waiting for approval)",
].join("\n");
