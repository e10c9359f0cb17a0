// The control-plane server profiles the page keeps in local storage: two
// built-ins and the operator's own self-hosted servers, one of them active.
// Everything read back is checked again, since storage is anyone's to edit.
// Other settings are kept per profile under keys that carry its id.

import { validateServerUrl } from "./serverUrl";

export type ServerMode = "orv_cloud" | "self_hosted" | "local_direct";

export interface ServerProfile {
  id: string;
  name: string;
  mode: ServerMode;
  hubUrl: string;
  directOnly: boolean;
  isBuiltIn: boolean;
  updatedAt?: string;
}

export interface ServerProfileStore {
  activeProfileId: string;
  profiles: ServerProfile[];
}

export const STORE_KEY = "orv_desktop_server_profiles_v1";
export const MAX_CUSTOM_PROFILES = 32;
export const CLOUD_ID = "orv-cloud";
export const LOCAL_DIRECT_ID = "local-direct";
export const CLOUD_HUB_URL = "https://hub.orv.dev";

const ID_PATTERN = /^[a-z0-9][a-z0-9._-]{1,63}$/;
const PER_PROFILE_PREFIX = "orv_desktop_p_";

export const BUILT_IN_PROFILES: readonly ServerProfile[] = [
  { id: CLOUD_ID, name: "Orv Cloud", mode: "orv_cloud", hubUrl: CLOUD_HUB_URL, directOnly: false, isBuiltIn: true },
  { id: LOCAL_DIRECT_ID, name: "Local Direct", mode: "local_direct", hubUrl: "", directOnly: true, isBuiltIn: true },
];

export function defaultStore(): ServerProfileStore {
  return { activeProfileId: CLOUD_ID, profiles: BUILT_IN_PROFILES.map((p) => ({ ...p })) };
}

// Cuts to n code points, never inside a surrogate pair.
function cut(s: string, n: number): string {
  return Array.from(s).slice(0, n).join("");
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The store from its stored text: bad JSON gives the built-ins, bad
// entries are skipped, at most 32 customs come back, and an active id that
// names no profile falls back to the hosted service.
export function parseStore(text: string | null): ServerProfileStore {
  const store = defaultStore();
  if (text === null) return store;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return store;
  }
  if (!isRecord(raw) || !Array.isArray(raw.profiles)) return store;
  const taken = new Set(store.profiles.map((p) => p.id));
  let accepted = 0;
  for (const e of raw.profiles) {
    if (accepted >= MAX_CUSTOM_PROFILES) break;
    if (!isRecord(e)) continue;
    const { id, name, mode, hubUrl } = e;
    if (typeof id !== "string" || !ID_PATTERN.test(id) || taken.has(id)) continue;
    if (typeof name !== "string" || name.trim() === "") continue;
    if (mode !== "orv_cloud" && mode !== "self_hosted") continue;
    if (typeof hubUrl !== "string") continue;
    const rule = validateServerUrl(hubUrl);
    if (!rule.ok) continue;
    const p: ServerProfile = {
      id, name: cut(name.trim(), 64), mode, hubUrl: rule.normalized, directOnly: e.directOnly === true, isBuiltIn: false,
    };
    if (typeof e.updatedAt === "string") p.updatedAt = e.updatedAt;
    store.profiles.push(p);
    taken.add(id);
    accepted++;
  }
  if (typeof raw.activeProfileId === "string" && taken.has(raw.activeProfileId)) store.activeProfileId = raw.activeProfileId;
  return store;
}

export function activeProfile(s: ServerProfileStore): ServerProfile {
  return s.profiles.find((p) => p.id === s.activeProfileId) ?? s.profiles[0];
}

export function customCount(s: ServerProfileStore): number {
  return s.profiles.filter((p) => !p.isBuiltIn).length;
}

// The page's storage, or null where there is none (private mode, tests).
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadStore(storage: Storage | null = pageStorage()): ServerProfileStore {
  try {
    return parseStore(storage ? storage.getItem(STORE_KEY) : null);
  } catch {
    return defaultStore();
  }
}

// Saves the whole store; false when storage refused it (the store then
// lives only in memory).
export function saveStore(s: ServerProfileStore, storage: Storage | null = pageStorage()): boolean {
  if (!storage) return false;
  try {
    storage.setItem(STORE_KEY, JSON.stringify(s));
    return true;
  } catch {
    return false;
  }
}

export type AddProfileOutcome =
  | { ok: true; store: ServerProfileStore; profile: ServerProfile }
  | { ok: false; code: string };

function randomSuffix(random: () => number): string {
  const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  let out = "";
  for (let i = 0; i < 4; i++) out += alphabet[Math.floor(random() * alphabet.length) % alphabet.length];
  return out;
}

// The id of a new profile: "srv-", a slug of name and URL, "-" and four
// random characters, always within the id pattern.
export function profileId(name: string, normalized: string, suffix: string): string {
  let slug = (name + "-" + normalized).toLowerCase().replace(/^https?:\/\//, "");
  slug = slug.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 36).replace(/-+$/, "");
  if (slug === "") slug = "private";
  const id = "srv-" + slug + "-" + suffix;
  return ID_PATTERN.test(id) ? id : "srv-private-" + suffix;
}

// Adds a self-hosted profile and makes it active. A profile with the same
// id is replaced; a 33rd custom profile is refused, since only 32 would
// come back on the next load.
export function addProfile(
  s: ServerProfileStore,
  form: { name: string; url: string; directOnly: boolean },
  now: Date = new Date(),
  random: () => number = Math.random,
): AddProfileOutcome {
  const rule = validateServerUrl(form.url);
  if (!rule.ok) return { ok: false, code: rule.code };
  let name = cut(form.name.trim(), 64);
  if (name === "") {
    try {
      name = new URL(rule.normalized).hostname.replace(/^\[|\]$/g, "");
    } catch {
      name = "Private Server";
    }
  }
  const profile: ServerProfile = {
    id: profileId(name, rule.normalized, randomSuffix(random)),
    name, mode: "self_hosted", hubUrl: rule.normalized, directOnly: form.directOnly, isBuiltIn: false,
    updatedAt: now.toISOString(),
  };
  const kept = s.profiles.filter((p) => p.id !== profile.id);
  if (kept.filter((p) => !p.isBuiltIn).length >= MAX_CUSTOM_PROFILES) return { ok: false, code: "too_many" };
  return { ok: true, profile, store: { activeProfileId: profile.id, profiles: [...kept, profile] } };
}

export function selectProfile(s: ServerProfileStore, id: string): ServerProfileStore {
  return s.profiles.some((p) => p.id === id) ? { ...s, activeProfileId: id } : s;
}

// Removes a custom profile (built-ins stay) and its per-profile settings;
// the hosted service becomes active when the removed one was.
export function removeProfile(s: ServerProfileStore, id: string, storage: Storage | null = pageStorage()): ServerProfileStore {
  if (ID_PATTERN.test(id)) {
    for (const item of PER_PROFILE_ITEMS) {
      try {
        storage?.removeItem(perProfileKey(id, item));
      } catch {
        // storage unavailable: nothing was kept there either
      }
    }
  }
  const profiles = s.profiles.filter((p) => p.isBuiltIn || p.id !== id);
  const activeProfileId = profiles.some((p) => p.id === s.activeProfileId) ? s.activeProfileId : CLOUD_ID;
  return { activeProfileId, profiles };
}

// Item names kept per profile. Removing a profile deletes exactly these: a
// prefix match would also take the settings of a profile whose id merely
// starts with the removed one's.
export const PER_PROFILE_ITEMS = ["account_pool_v23"] as const;

export function perProfileKey(profileId: string, item: string): string {
  const id = ID_PATTERN.test(profileId) ? profileId : CLOUD_ID;
  return PER_PROFILE_PREFIX + id + "_" + item.replace(/[^A-Za-z0-9._-]/g, "_");
}

export function readPerProfile<T>(profileId: string, item: string, fallback: T, storage: Storage | null = pageStorage()): T {
  try {
    const text = storage?.getItem(perProfileKey(profileId, item));
    return text == null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

export function writePerProfile(profileId: string, item: string, value: unknown, storage: Storage | null = pageStorage()): boolean {
  try {
    if (!storage) return false;
    storage.setItem(perProfileKey(profileId, item), JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

// The node's form of a profile for server.profile.add.
export function nodeProfileParams(p: ServerProfile): Record<string, unknown> {
  const out: Record<string, unknown> = { id: p.id, name: p.name, mode: p.mode, direct_only: p.directOnly };
  if (p.hubUrl !== "") out.hub_url = p.hubUrl;
  return out;
}
