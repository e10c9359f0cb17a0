#include "internal/accounts/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/accounts/sealing.h"
#include "internal/accounts/textutil.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

namespace {

constexpr std::string_view kVaultFile = "vault.json";
constexpr std::string_view kKeyFile = "vault.key";
constexpr std::string_view kLockFile = "vault.lock";
constexpr std::string_view kSlotsDir = "slots";

Error IoError(std::string_view op, const fs::path& p, int err) {
  return Error(base::kFileIO).Wrap(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

std::string LocalTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

bool ValidSlotID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ---- opening ----

Service::Service(Options opts) : dir_(opts.dir), opts_(std::move(opts)) {
  now_ = opts_.now ? opts_.now : Clock([] { return base::Now(); });
  meter_ = std::make_unique<rigwell::telemetry::CostMeter>();
  scope_ = rigwell::core::TenantScope{"orv", "node", "local", ""};
  daily_max_ = opts_.daily_max;
  run_max_ = opts_.run_max;
}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::Open(const fs::path& dir, int64_t daily_max,
                                               int64_t run_max) {
  Options o;
  o.dir = dir;
  o.daily_max = daily_max;
  o.run_max = run_max;
  return Open(std::move(o));
}

Result<std::unique_ptr<Service>> Service::Open(Options opts) {
  if (!opts.key_store) opts.key_store = DefaultKeyStore();
  if (!opts.read_only) {
    ORV_RETURN_IF_ERROR(base::MakeAll(opts.dir, 0700));
    // Temporaries of atomic writes left by a killed process (vault.json,
    // vault.key, spend.json) go before anything is read. Never by a reader:
    // the serving process may be writing them at this moment.
    base::RemoveStaleTemporaries(opts.dir);
  }
  std::unique_ptr<Service> s(new Service(std::move(opts)));
  // Nothing else holds the service yet; the lock is taken for form's sake.
  std::lock_guard lock(s->mu_);
  FileStamp stamp;
  ORV_TRY(vault, s->ReadVaultLocked(&stamp));
  ORV_TRY(key, s->LoadKey(vault));
  s->key_ = std::move(key);
  s->records_ = std::move(vault.records);
  s->damaged_ = std::move(vault.damaged);
  s->stamp_ = stamp;
  for (const auto& d : s->damaged_) {
    s->Log("accounts: " + d.why + "; that slot is unusable until the record is mended or removed");
  }
  s->TakeCooldownsFromRecordsLocked();
  ORV_RETURN_IF_ERROR(s->LoadSpendLocked());
  if (s->opts_.apply_stored_route) s->ApplyStoredRouteLocked();
  ORV_RETURN_IF_ERROR(s->RebuildLocked());
  return s;
}

void Service::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = now ? std::move(now) : Clock([] { return base::Now(); });
}

fs::path Service::VaultPath() const { return dir_ / kVaultFile; }
fs::path Service::SlotsDir() const { return dir_ / kSlotsDir; }

void Service::Log(std::string_view line) const {
  std::string text = LocalTimestamp() + " " + std::string(line);
  if (opts_.log) {
    opts_.log(text);
    return;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- master key ----

bool Service::KeyOpensAny(std::string_view key, const std::vector<Record>& records) {
  bool sealed = false;
  for (const auto& r : records) {
    if (r.nonce.empty() || r.ct.empty()) continue;
    sealed = true;
    auto nonce = base::DecodeBase64URL(r.nonce);
    auto ct = base::DecodeBase64URL(r.ct);
    if (!nonce || !ct) continue;
    if (detail::Open(key, detail::SlotAAD(r.pub.ID, r.pub.Provider), *nonce, *ct)) return true;
  }
  return !sealed;
}

Result<std::string> Service::LoadKey(const VaultContent& vault) {
  const std::vector<Record>& records = vault.records;
  // The records never make the opening fail: a key that opens none of them
  // (a wrong key, or damaged records) is kept, and only sealing new secrets
  // is refused while that lasts (RefuseSealingLocked). A damaged record then
  // fails in Secret alone and can be removed.

  // 1. The environment, when set, is the only source considered.
  base::Environment env = opts_.env ? *opts_.env : base::CurrentEnvironment();
  if (auto v = base::GetVar(env, "ORV_VAULT_KEY")) {
    std::string_view text = base::TrimSpace(*v);
    if (!text.empty()) {
      auto key = base::DecodeBase64Std(text);
      if (!key || key->size() != detail::kKeyBytes) return Fail(kVaultKeyEnv);
      return std::move(*key);
    }
  }

  const fs::path key_path = dir_ / kKeyFile;
  // vault.key: nullopt when absent.
  auto read_key_file = [&]() -> Result<std::optional<std::string>> {
    struct stat st{};
    if (::lstat(key_path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return Fail(IoError("stat", key_path, errno));
    }
    ORV_TRY(data, base::ReadFile(key_path));
    if (data.size() != detail::kKeyBytes) return Fail(kVaultKeyLength);
    return std::optional<std::string>(std::move(data));
  };
  // The keychain, then vault.key; nullopt when neither holds a key.
  auto stored_key = [&]() -> Result<std::optional<std::string>> {
    // 2. The keychain. Its key wins over vault.key, except when it opens
    // none of the sealed records while vault.key does (a key made while the
    // keychain was unreachable): vault.key is then the one the vault was
    // sealed with.
    if (auto kc = opts_.key_store->Load()) {
      if (!KeyOpensAny(*kc, records)) {
        auto file = read_key_file();
        if (file && *file && KeyOpensAny(**file, records)) return std::move(*file);
      }
      return std::optional<std::string>(std::move(*kc));
    }
    // 3. vault.key.
    return read_key_file();
  };

  auto found = stored_key();
  if (!found) return Fail(found.error());
  if (*found) return std::move(**found);

  // 4. A new key, only while nothing is sealed under an older one.
  auto refuse_if_sealed = [&](const VaultContent& content) -> Result<> {
    bool sealed = false;
    for (const auto& r : content.records) sealed = sealed || !r.nonce.empty() || !r.ct.empty();
    for (const auto& d : content.damaged) sealed = sealed || d.sealed;
    if (sealed) {
      return Fail(Error(kVaultKeyMissing).Wrap("set ORV_VAULT_KEY or restore " + key_path.string()));
    }
    return {};
  };
  ORV_RETURN_IF_ERROR(refuse_if_sealed(vault));
  if (opts_.read_only) return Fail(kVaultKeyMissing);

  // Another process (a second start, the account command) may be making the
  // key at this moment: the key is made under the vault lock, and whoever
  // comes second takes the key the first one stored.
  ORV_TRY(lock, base::FileLock::Acquire(dir_ / kLockFile));
  found = stored_key();
  if (!found) return Fail(found.error());
  if (*found) return std::move(**found);
  // Records sealed meanwhile under a key that is gone again: as above.
  FileStamp stamp;
  ORV_TRY(fresh, ReadVaultLocked(&stamp));
  ORV_RETURN_IF_ERROR(refuse_if_sealed(fresh));

  std::string key = base::RandomBytes(detail::kKeyBytes);
  // The keychain holds the key only when it gives it back: an item that was
  // there already (but unreadable a moment ago) is not replaced.
  const bool stored = opts_.key_store->Save(key) && opts_.key_store->Load() == key;
  if (stored) return key;
  // vault.key is created, never replaced: when one appeared all the same
  // (a writer that does not take the lock), its key is the one.
  auto created = base::Create0600(key_path, key);
  if (!created) {
    if (!base::Is(created.error(), base::kFileExists)) return Fail(created.error());
    auto file = read_key_file();
    if (!file) return Fail(file.error());
    if (!*file) return Fail(created.error());
    return std::move(**file);
  }
  Log("accounts: vault master key stored in " + key_path.string() +
      " mode 0600; OS keychain unavailable");
  return key;
}

// ---- vault file ----

Result<Service::VaultContent> Service::ParseVault(std::string_view data, std::string_view path) {
  // A file that is not one JSON array (truncated, overwritten) cannot be
  // read record by record: it is refused whole and left as it is.
  auto v = base::ParseJson(data);
  if (!v) return Fail(kVaultDecode, std::string(path) + ": " + v.error().message());
  VaultContent out;
  if (v->is_null()) return out;
  const auto* arr = v->if_array();
  if (arr == nullptr) return Fail(kVaultDecode, std::string(path) + ": not a JSON array");
  std::size_t index = 0;
  for (const auto& item : *arr) {
    ++index;
    const auto* o = item.if_object();
    auto read = [&]() -> Result<Record> {
      if (o == nullptr) return base::FailText("not a JSON object");
      ORV_TRY(pub, ReadPublic(*o));
      ORV_TRY(nonce, base::GetString(*o, "nonce"));
      ORV_TRY(ct, base::GetString(*o, "ct"));
      return Record{std::move(pub), nonce.value_or(""), ct.value_or("")};
    };
    auto record = read();
    if (record) {
      out.records.push_back(std::move(*record));
      continue;
    }
    DamagedRecord d;
    d.before = out.records.size();
    d.raw = base::EncodeJson(item).value_or("null");
    while (!d.raw.empty() && d.raw.back() == '\n') d.raw.pop_back();
    // Unknown content may hold a secret: a new key is never made over it.
    d.sealed = o == nullptr;
    if (o != nullptr) {
      if (auto id = base::GetString(*o, "id"); id && *id) d.id = **id;
      for (const char* key : {"nonce", "ct"}) {
        const auto* f = o->if_contains(key);
        d.sealed = d.sealed || (f != nullptr && !f->is_null() && !(f->is_string() && f->as_string().empty()));
      }
    }
    d.why = "vault record " + std::to_string(index) +
            (d.id.empty() ? std::string() : " (slot " + base::Quote(d.id) + ")") + " in " +
            std::string(path) + " is damaged: " + record.error().message();
    out.damaged.push_back(std::move(d));
  }
  return out;
}

Result<Service::VaultContent> Service::ReadVaultLocked(FileStamp* stamp) const {
  const fs::path path = VaultPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *stamp = FileStamp{};
      return VaultContent{};
    }
    return Fail(IoError("stat", path, errno));
  }
  ORV_TRY(data, base::ReadFile(path));
  auto records = ParseVault(data, path.string());
  if (!records) return Fail(records.error());
  *stamp = FileStamp{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return records;
}

Result<> Service::SaveLocked() {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginArray();
  // Damaged records go back as they were, at their place among the others.
  auto damaged = damaged_.begin();
  for (std::size_t i = 0; i <= records_.size(); ++i) {
    for (; damaged != damaged_.end() && (damaged->before <= i || i == records_.size()); ++damaged) {
      w.Raw(damaged->raw);
    }
    if (i == records_.size()) break;
    const Record& r = records_[i];
    w.BeginObject();
    WritePublicFields(w, r.pub);
    w.Field("nonce", r.nonce);
    w.Field("ct", r.ct);
    w.EndObject();
  }
  w.EndArray();
  ORV_TRY(compact, w.Take());
  auto text = base::IndentJson(compact);
  if (!text) return Fail(text.error());
  if (text->empty() || text->back() != '\n') *text += '\n';
  const fs::path path = VaultPath();
  if (auto ok = base::Write0600(path, *text); !ok) return ok;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    stamp_ = FileStamp{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  } else {
    stamp_ = FileStamp{};
  }
  return {};
}

void Service::TakeCooldownsFromRecordsLocked() {
  auto now = NowLocked();
  for (const auto& r : records_) {
    auto stored = ParseTime(r.pub.CooldownUntil);
    if (!stored) continue;
    // An end past the clock's range is held as the clock's last instant.
    const base::SysTime t = base::SaturatingSysTime(*stored);
    if (t <= now) continue;
    auto it = cooldowns_.find(r.pub.ID);
    if (it == cooldowns_.end() || it->second < t) cooldowns_[r.pub.ID] = t;
  }
}

Result<> Service::SyncLocked(bool force) {
  if (!force) {
    struct stat st{};
    FileStamp now;
    if (::stat(VaultPath().c_str(), &st) == 0) {
      now = FileStamp{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    if (now == stamp_) return {};
  }
  FileStamp stamp;
  ORV_TRY(vault, ReadVaultLocked(&stamp));
  records_ = std::move(vault.records);
  damaged_ = std::move(vault.damaged);
  stamp_ = stamp;
  TakeCooldownsFromRecordsLocked();
  return RebuildLocked();
}

Result<base::FileLock> Service::BeginChangeLocked() {
  ORV_TRY(lock, base::FileLock::Acquire(dir_ / kLockFile));
  ORV_RETURN_IF_ERROR(SyncLocked(true));
  return std::move(lock);
}

Service::Record* Service::FindLocked(std::string_view id) {
  for (auto& r : records_) {
    if (r.pub.ID == id) return &r;
  }
  return nullptr;
}

Error Service::UnknownLocked(std::string_view id) const {
  for (const auto& d : damaged_) {
    if (d.id == id) return Error(kCorruptedRecord).Wrap(d.why);
  }
  return Error(kUnknownAccount);
}

std::optional<base::SysTime> Service::CooldownLocked(const std::string& id) const {
  auto it = cooldowns_.find(id);
  if (it == cooldowns_.end()) return std::nullopt;
  return it->second;
}

Public Service::PublicViewLocked(const Public& stored, base::SysTime now) const {
  Public p = stored;
  p.Provider = NormalizeProvider(p.Provider);
  if (p.Scope.empty()) p.Scope = kScopeNodeLocal;
  if (p.AccountLabel.empty()) p.AccountLabel = p.ID;
  if (p.BillingCycle.empty()) p.BillingCycle = "monthly";
  if (p.ProbeSource.empty()) p.ProbeSource = kProbeAuto;
  p.Quotas = SynthesizeLegacyQuotas(p);
  p.CooldownUntil = EffectiveCooldownRFC3339(stored.CooldownUntil, CooldownLocked(p.ID), now);
  p.Status = ComputeSlotStatus(stored.Status, p.ExpiresAt, p.AutoRenew, p.CooldownUntil, p.Quotas, now);
  return p;
}

void Service::ApplyStoredRouteLocked() {
  auto data = base::ReadFile(dir_ / "config.json");
  if (!data) return;
  auto v = base::ParseJson(*data);
  if (!v || !v->is_object()) return;
  const auto& o = v->as_object();
  auto strategy = base::GetString(o, "route_strategy");
  if (strategy && *strategy &&
      (**strategy == kStrategyFailover || **strategy == kStrategyRoundRobin ||
       **strategy == kStrategyMostQuota || **strategy == kStrategyPinned)) {
    strategy_ = **strategy;
  }
  auto pinned = base::GetString(o, "pinned_account");
  if (pinned && *pinned) pinned_ = **pinned;
}

// ---- slot operations ----

std::vector<Public> Service::List() {
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);  // on failure the last good state is shown
  auto now = NowLocked();
  std::vector<Public> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(PublicViewLocked(r.pub, now));
  return out;
}

Result<> Service::Remove(std::string_view id) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  std::lock_guard lock(mu_);
  ORV_TRY(flock, BeginChangeLocked());
  auto before = records_;
  auto damaged_before = damaged_;
  std::erase_if(records_, [&](const Record& r) { return r.pub.ID == id; });
  // A damaged record of the slot goes too: removing is how it is given up.
  std::erase_if(damaged_, [&](const DamagedRecord& d) { return d.id == id; });
  if (records_.size() == before.size() && damaged_.size() == damaged_before.size()) {
    return Fail(kUnknownAccount);
  }
  if (auto ok = SaveLocked(); !ok) {
    records_ = std::move(before);
    damaged_ = std::move(damaged_before);
    return ok;
  }
  cooldowns_.erase(std::string(id));
  if (auto ok = RebuildLocked(); !ok) return ok;
  // Only the slot's own folder, recomputed from the checked id; links inside
  // it are removed, never followed.
  std::error_code ec;
  fs::remove_all(SlotsDir() / std::string(id), ec);
  return {};
}

Result<> Service::Probe(std::string_view id, int64_t five_hour, int64_t weekly) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  std::lock_guard lock(mu_);
  ORV_TRY(flock, BeginChangeLocked());
  Record* r = FindLocked(id);
  if (r == nullptr) return Fail(UnknownLocked(id));
  const Record before = *r;
  Public& p = r->pub;
  p.FiveHourRemaining = five_hour;
  p.WeeklyRemaining = weekly;
  p.Quotas = SynthesizeLegacyQuotas(p);
  auto upsert = [&](const QuotaWindow& w) {
    for (auto& q : p.Quotas) {
      if (q.Kind == w.Kind) {
        q = w;
        return;
      }
    }
    p.Quotas.push_back(w);
  };
  upsert(PctWindow("rolling_5h", five_hour));
  upsert(PctWindow("weekly", weekly));
  auto now = NowLocked();
  p.ProbeSource = kProbeAuto;
  p.UpdatedAt = base::FormatRFC3339UTC(now);
  p.Status.clear();
  p.Status = p.ComputeStatus(now);
  if (auto ok = SaveLocked(); !ok) {
    *r = before;
    return ok;
  }
  return RebuildLocked();
}

Result<std::string> Service::OpenRecordLocked(const Record& r) const {
  if (r.nonce.empty() && r.ct.empty()) return Fail(kSecretMissing);
  if (r.nonce.empty() || r.ct.empty()) return Fail(kCorruptedRecord);
  ORV_TRY(nonce, base::DecodeBase64URL(r.nonce));
  ORV_TRY(ct, base::DecodeBase64URL(r.ct));
  return detail::Open(key_, detail::SlotAAD(r.pub.ID, r.pub.Provider), nonce, ct);
}

Result<> Service::SealingAllowedLocked(std::string_view replacing) const {
  std::vector<Record> sealed;
  for (const auto& r : records_) {
    if (r.pub.ID != replacing && (!r.nonce.empty() || !r.ct.empty())) sealed.push_back(r);
  }
  if (KeyOpensAny(key_, sealed)) return {};
  constexpr std::size_t kNamed = 10;
  std::string ids;
  for (std::size_t i = 0; i < sealed.size() && i < kNamed; ++i) {
    if (i > 0) ids += ", ";
    ids += base::Quote(sealed[i].pub.ID);
  }
  if (sealed.size() > kNamed) ids += " and " + std::to_string(sealed.size() - kNamed) + " more";
  return Fail(Error(kVaultKeyMismatch)
                  .Wrap("no new secret is sealed while the key opens none of the slots " + ids +
                        "; restore the key that sealed them, or remove them"));
}

Result<std::string> Service::Secret(std::string_view id) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);
  const Record* r = FindLocked(id);
  if (r == nullptr) return Fail(UnknownLocked(id));
  return OpenRecordLocked(*r);
}

Result<> Service::Add(std::string_view id, std::string_view provider, std::string_view secret,
                      int64_t five_hour, int64_t weekly) {
  AddOptions o;
  o.ID = std::string(id);
  o.Provider = std::string(provider);
  o.Secret = std::string(secret);
  o.FiveHour = five_hour;
  o.Weekly = weekly;
  ORV_RETURN_IF_ERROR(AddWithOptions(o));
  return {};
}

// ---- environments ----

bool Service::HasProviderSlots(std::string_view provider) {
  std::string p = NormalizeProvider(provider);
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);
  for (const auto& r : records_) {
    if (NormalizeProvider(r.pub.Provider) == p) return true;
  }
  return false;
}

Result<base::Environment> Service::BuildSlotEnv(const AccountSlot& slot,
                                                const base::Environment& base) {
  ORV_TRY(secret, Secret(slot.ID));
  if (secret.empty()) return Fail(kSecretMissing);
  return SlotEnvironment(base, slot.Provider, slot.EnvName, slot.ConfigDir, secret);
}

}  // namespace orv::accounts
