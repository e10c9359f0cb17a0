import { beforeEach, describe, expect, it } from "vitest";
import {
  CLOUD_ID, MAX_CUSTOM_PROFILES, STORE_KEY, addProfile, defaultStore, loadStore, parseStore, perProfileKey,
  profileId, readPerProfile, removeProfile, saveStore, writePerProfile,
} from "./profiles";

const custom = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: " Lab " + id, mode: "self_hosted", hubUrl: "https://Hub.Example.com/", directOnly: true, isBuiltIn: false, ...extra,
});

describe("loading the profile store", () => {
  it.each([
    ["nothing stored", null],
    ["bad JSON", "{"],
    ["profiles not a list", JSON.stringify({ activeProfileId: "x", profiles: {} })],
    ["a list", "[]"],
  ])("%s gives the built-ins with the hosted service active", (_, text) => {
    expect(parseStore(text)).toEqual(defaultStore());
  });

  it("keeps valid customs, normalised, and drops the ones that must not come back", () => {
    const s = parseStore(JSON.stringify({
      activeProfileId: "lab-1",
      profiles: [
        { id: "orv-cloud", name: "Evil", mode: "self_hosted", hubUrl: "https://evil.example" },
        custom("lab-1", { updatedAt: "2026-01-01T00:00:00.000Z" }),
        custom("lab-1"),
        custom("lan-1", { mode: "local_direct" }),
        custom("pub-1", { hubUrl: "http://example.com" }),
        custom("meta-1", { hubUrl: "https://169.254.169.254" }),
        custom("Bad_Id"),
        custom("noname", { name: "   " }),
        custom("lan-2", { hubUrl: "http://192.168.1.20:8080/", directOnly: "yes" }),
        null, 7, "text",
      ],
    }));
    expect(s.profiles.map((p) => p.id)).toEqual(["orv-cloud", "local-direct", "lab-1", "lan-2"]);
    expect(s.profiles[0].hubUrl).toBe("https://hub.orv.dev");
    expect(s.profiles[2]).toEqual({
      id: "lab-1", name: "Lab lab-1", mode: "self_hosted", hubUrl: "https://hub.example.com", directOnly: true,
      isBuiltIn: false, updatedAt: "2026-01-01T00:00:00.000Z",
    });
    expect(s.profiles[3]).toMatchObject({ hubUrl: "http://192.168.1.20:8080", directOnly: false });
    expect(s.activeProfileId).toBe("lab-1");
  });

  it("reads at most 32 customs and falls back to the hosted service for an unknown active id", () => {
    const profiles = Array.from({ length: 40 }, (_, i) => custom(`lab-${i}`));
    const s = parseStore(JSON.stringify({ activeProfileId: "lab-35", profiles }));
    expect(s.profiles).toHaveLength(2 + MAX_CUSTOM_PROFILES);
    expect(s.profiles.at(-1)?.id).toBe("lab-31");
    expect(s.activeProfileId).toBe(CLOUD_ID);
  });

  it("cuts long names on a code-point boundary", () => {
    const s = parseStore(JSON.stringify({ profiles: [custom("lab-1", { name: "a" + "😀".repeat(70) })] }));
    expect(Array.from(s.profiles[2].name)).toHaveLength(64);
    expect(s.profiles[2].name.endsWith("😀")).toBe(true);
  });
});

describe("changing the profile store", () => {
  beforeEach(() => localStorage.clear());

  it("adds a profile named after the host, with an id within the pattern, and makes it active", () => {
    const r = addProfile(defaultStore(), { name: "  ", url: "https://NAS.home.example:8443/", directOnly: false },
      new Date("2026-03-01T10:00:00Z"), () => 0.5);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.profile).toMatchObject({ name: "nas.home.example", hubUrl: "https://nas.home.example:8443", mode: "self_hosted" });
    expect(r.profile.id).toBe("srv-nas-home-example-https-nas-home-exam-iiii");
    expect(r.profile.id).toMatch(/^[a-z0-9][a-z0-9._-]{1,63}$/);
    expect(r.store.activeProfileId).toBe(r.profile.id);
    expect(r.store.profiles.slice(0, 2).map((p) => p.id)).toEqual(["orv-cloud", "local-direct"]);
  });

  it("refuses a bad URL with its code, and a 33rd custom profile", () => {
    expect(addProfile(defaultStore(), { name: "x", url: "http://example.com", directOnly: false }))
      .toEqual({ ok: false, code: "http_not_allowed" });
    let s = defaultStore();
    for (let i = 0; i < MAX_CUSTOM_PROFILES; i++) {
      const r = addProfile(s, { name: `n${i}`, url: "https://h.example", directOnly: false });
      if (!r.ok) throw new Error(r.code);
      s = r.store;
    }
    expect(addProfile(s, { name: "one more", url: "https://h.example", directOnly: false })).toEqual({ ok: false, code: "too_many" });
    saveStore(s);
    expect(loadStore().profiles).toHaveLength(2 + MAX_CUSTOM_PROFILES);
  });

  it("keeps slugs within the id pattern", () => {
    expect(profileId("", "https://" + "a".repeat(80), "zz00")).toMatch(/^srv-https-a{30}-zz00$/);
    expect(profileId("", "", "zz00")).toBe("srv-private-zz00");
    expect(profileId("---", "", "0000")).toBe("srv-private-0000");
    expect(profileId("x", "https://h-----------------------------------------.example", "0000")).not.toMatch(/--0000$/);
  });

  it("removes only its own profile's settings, keeps built-ins, and returns to the hosted service", () => {
    let s = parseStore(JSON.stringify({ activeProfileId: "a1", profiles: [custom("a1"), custom("a1_x")] }));
    writePerProfile("a1", "account_pool_v23", { slots: [1] });
    writePerProfile("a1_x", "account_pool_v23", { slots: [2] });
    s = removeProfile(s, "a1");
    expect(s.activeProfileId).toBe(CLOUD_ID);
    expect(s.profiles.map((p) => p.id)).toEqual(["orv-cloud", "local-direct", "a1_x"]);
    expect(localStorage.getItem(perProfileKey("a1", "account_pool_v23"))).toBeNull();
    expect(readPerProfile("a1_x", "account_pool_v23", null)).toEqual({ slots: [2] });
    expect(removeProfile(s, CLOUD_ID).profiles.map((p) => p.id)).toEqual(["orv-cloud", "local-direct", "a1_x"]);
  });

  it("maps bad ids and item names into safe keys, and reads damaged values as the default", () => {
    expect(perProfileKey("../x", "pool v/1")).toBe("orv_desktop_p_orv-cloud_pool_v_1");
    localStorage.setItem(perProfileKey("lab-1", "x"), "{");
    expect(readPerProfile("lab-1", "x", 5)).toBe(5);
  });

  it("survives storage that refuses writes", () => {
    const full = { getItem: () => null, setItem: () => { throw new Error("quota"); }, removeItem: () => {} } as unknown as Storage;
    expect(saveStore(defaultStore(), full)).toBe(false);
    expect(writePerProfile("lab-1", "x", 1, full)).toBe(false);
    expect(loadStore(full)).toEqual(defaultStore());
    localStorage.setItem(STORE_KEY, "[");
    expect(loadStore()).toEqual(defaultStore());
  });
});
