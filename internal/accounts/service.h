// The account service: the node's provider account slots kept in the sealed
// vault, their configuration folders, the live rate-limit cooldowns, the
// routing strategy, and the daily and per-run budgets with the spend ledger.
//
// One service lock covers each whole public operation, file writes included.
// Lock order: service lock, then the vault file lock, then a pool's lock, then
// the cost meter's lock. Changes to vault.json are read-modify-write under an
// advisory file lock with a fresh read, so another process (the account
// command beside a running daemon) loses no update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/account_pool.h"
#include "internal/accounts/keystore.h"
#include "internal/accounts/provider.h"
#include "internal/accounts/ratelimit.h"
#include "internal/accounts/records.h"
#include "internal/accounts/telemetry.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/timefmt.h"
#include "rigwell/core/tenant.h"
#include "rigwell/telemetry/cost_meter.h"

namespace orv::accounts {

inline const base::Sentinel kInvalidSlotID{"accounts: invalid slot id"};
inline const base::Sentinel kSecretMissing{"accounts: secret missing"};
inline const base::Sentinel kAccountBudgetExceeded{"accounts: budget exceeded"};
inline const base::Sentinel kCorruptedRecord{"accounts: corrupted vault record"};
inline const base::Sentinel kInvalidNonce{"accounts: invalid nonce length"};
inline const base::Sentinel kDecrypt{"accounts: cipher: message authentication failed"};
inline const base::Sentinel kVaultKeyEnv{
    "accounts: ORV_VAULT_KEY must be standard-base64 of 32 bytes"};
inline const base::Sentinel kVaultKeyLength{"accounts: vault key length"};
// The key does not open any sealed record of the vault (a wrong key, or
// damaged records): new secrets are not sealed under it.
inline const base::Sentinel kVaultKeyMismatch{
    "accounts: vault master key does not open the sealed records"};
// Sealed records exist but no key source holds a key.
inline const base::Sentinel kVaultKeyMissing{
    "accounts: vault master key not found for the sealed records"};
inline const base::Sentinel kNegativeCost{"accounts: negative cost"};
inline const base::Sentinel kNegativeReservation{"accounts: negative reservation"};
inline const base::Sentinel kUnknownStrategy{"accounts: unknown strategy"};
inline const base::Sentinel kVaultDecode{"accounts: decode vault.json"};
inline const base::Sentinel kSpendDecode{"accounts: decode spend.json"};

inline constexpr std::size_t kMaxQuotaWindows = 8;

// True for 1 to 64 characters: an ASCII letter or digit, then letters,
// digits, ".", "_" or "-".
bool ValidSlotID(std::string_view id);

struct AddOptions {
  std::string ID{};
  std::string Provider{};
  std::string Secret{};
  bool AllowMetadataOnly = false;
  std::string AccountLabel{};
  std::string PlanTier{};
  std::string BillingCycle{};
  std::string ExpiresAt{};
  bool AutoRenew = false;
  std::vector<QuotaWindow> Quotas{};
  int64_t FiveHour = 0;
  int64_t Weekly = 0;
};

// One calibration; an absent field leaves the slot's value as it is.
struct CalibrateRequest {
  std::optional<std::string> AccountLabel{};
  std::optional<std::string> PlanTier{};
  std::optional<std::string> BillingCycle{};
  std::optional<std::string> ExpiresAt{};
  std::optional<bool> AutoRenew{};
  std::optional<std::vector<QuotaWindow>> Quotas{};  // present: 1 to 8 windows
  bool ClearCooldown = false;
  std::string StatusOverride{};  // "", "active" or "auth_error"
};

// Reads a calibration from a JSON object (other keys, such as "id", are
// ignored; null counts as absent).
[[nodiscard]] Result<CalibrateRequest> ReadCalibrateRequest(const boost::json::object& o);

// Releases a budget reservation; only the first call does anything. It takes
// the service lock: never call it with that lock held, and not after the
// service is gone.
using ReleaseFunc = std::function<void()>;

class Service {
 public:
  struct Options {
    std::filesystem::path dir;  // the node home
    int64_t daily_max = 0;      // cents; 0 or less: unlimited
    int64_t run_max = 0;
    // Environment to read ORV_VAULT_KEY from; the process environment when unset.
    std::optional<base::Environment> env;
    // The keychain; the `security` tool when null.
    std::shared_ptr<VaultKeyStore> key_store;
    // Log sink for whole lines (a newline is added); standard error when null.
    std::function<void(std::string_view)> log;
    // Take the routing strategy and pinned slot stored in config.json.
    bool apply_stored_route = true;
    // Clock from the start (SetClock replaces it later); the system clock when null.
    Clock now;
    // Reads only: the folder, stale temporaries and a missing key are left as
    // they are (a missing key fails with kVaultKeyMissing). For a process that
    // looks at a node home another process serves.
    bool read_only = false;
  };

  // Opens the service of the node home: master key, vault, today's spend.
  [[nodiscard]] static Result<std::unique_ptr<Service>> Open(const std::filesystem::path& dir, int64_t daily_max,
                                               int64_t run_max);
  [[nodiscard]] static Result<std::unique_ptr<Service>> Open(Options opts);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Replaces the clock (tests).
  void SetClock(Clock now);

  // ---- slots ----
  // The public view of every slot in vault order, at one instant.
  std::vector<Public> List();
  [[nodiscard]] Result<> Remove(std::string_view id);
  // Records remaining percentages as two "pct" windows.
  [[nodiscard]] Result<> Probe(std::string_view id, int64_t five_hour, int64_t weekly);
  // The slot's opened secret; the caller owns it.
  [[nodiscard]] Result<std::string> Secret(std::string_view id);
  [[nodiscard]] Result<> Add(std::string_view id, std::string_view provider, std::string_view secret,
               int64_t five_hour, int64_t weekly);
  // Adds a slot or replaces the one with the same id.
  [[nodiscard]] Result<Public> AddWithOptions(const AddOptions& opts);
  [[nodiscard]] Result<Public> Calibrate(std::string_view id, const CalibrateRequest& req);
  // Applies a provider's rate-limit response headers to the slot: cooldown,
  // utilisation, request and token windows. Saves only when a header gave
  // something; a failed save leaves the slot and its cooldown as they were.
  [[nodiscard]] Result<> UpdateFromHeaders(std::string_view id, const HeaderTable& headers);

  // ---- telemetry ----
  // Every slot's record in vault order, sanitised for the wire; a record
  // holding credential-shaped text is left out.
  std::vector<AccountSlotTelemetry> ExportSanitizedTelemetry(std::string_view node_id,
                                                             std::string_view node_label);
  // One slot's record as built (not sanitised).
  [[nodiscard]] Result<AccountSlotTelemetry> SlotTelemetry(std::string_view id, std::string_view node_id,
                                             std::string_view node_label);

  // ---- environments ----
  bool HasProviderSlots(std::string_view provider);
  // The environment of a run on the slot; never a partial one.
  [[nodiscard]] Result<base::Environment> BuildSlotEnv(const AccountSlot& slot, const base::Environment& base);

  // ---- budgets (cents) ----
  [[nodiscard]] Result<> Room(std::string_view run_id, int64_t cents);
  [[nodiscard]] Result<ReleaseFunc> Reserve(std::string_view run_id, int64_t cents);
  // Records the spend and saves today's total, then reports a broken limit.
  [[nodiscard]] Result<> RecordAndCheck(std::string_view run_id, int64_t cents);
  [[nodiscard]] Result<> SeedRunSpend(std::string_view run_id, int64_t cents);
  [[nodiscard]] Result<int64_t> DailyCents();
  [[nodiscard]] Result<int64_t> RunCents(std::string_view run_id);
  std::pair<int64_t, int64_t> BudgetLimits();
  [[nodiscard]] Result<> Charge(std::string_view run_id, int64_t cents);

  // ---- routing ----
  [[nodiscard]] Result<AccountSlot> PickSlotForProvider(std::string_view provider,
                                          const std::set<std::string>& exclude);
  // Never fails; d of 0 or less means 60 seconds.
  void MarkRateLimited(std::string_view id, std::chrono::nanoseconds d);
  [[nodiscard]] Result<> SetRoute(std::string_view strategy, std::string_view pinned);
  std::string Strategy();
  // Checks and reserves the estimate, runs fn through the router (rate
  // limits cool slots down), then charges the estimate.
  DoResult Call(std::string_view run_id, int64_t estimate_cents, const AccountFunc& fn);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Record {
    Public pub;
    std::string nonce;  // URL-safe Base64, unpadded
    std::string ct;
  };
  // A record of vault.json that does not read as a record (a value of the
  // wrong JSON type): kept as it is and written back unchanged, so nothing is
  // lost, while every other record works; its slot alone is refused.
  struct DamagedRecord {
    std::string id;       // its "id" when that is a text
    std::string raw;      // the record's JSON, compact
    std::string why;      // which record and what is wrong, for messages
    std::size_t before;   // readable records before it in the file
    bool sealed = false;  // may hold a sealed secret
  };
  struct VaultContent {
    std::vector<Record> records;
    std::vector<DamagedRecord> damaged;
  };
  struct FileStamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  explicit Service(Options opts);

  base::SysTime NowLocked() const { return now_(); }
  std::filesystem::path VaultPath() const;
  std::filesystem::path SlotsDir() const;
  void Log(std::string_view line) const;

  // Vault file.
  // Fails (kVaultDecode) only when the file as a whole is not a JSON array
  // (a truncated file among them): one bad record is kept apart instead.
  [[nodiscard]] static Result<VaultContent> ParseVault(std::string_view data, std::string_view path);
  [[nodiscard]] Result<VaultContent> ReadVaultLocked(FileStamp* stamp) const;
  [[nodiscard]] Result<> SaveLocked();
  // Reloads vault.json when another process changed it (force: always).
  [[nodiscard]] Result<> SyncLocked(bool force);
  void TakeCooldownsFromRecordsLocked();
  // Holds the cross-process vault lock and re-reads the vault.
  [[nodiscard]] Result<base::FileLock> BeginChangeLocked();

  // Key.
  [[nodiscard]] Result<std::string> LoadKey(const VaultContent& vault);
  static bool KeyOpensAny(std::string_view key, const std::vector<Record>& records);
  [[nodiscard]] Result<std::string> OpenRecordLocked(const Record& r) const;
  // Fails (kVaultKeyMismatch naming them) while the key opens none of the
  // sealed records other than the slot `replacing`: a secret sealed now
  // would need another key than every secret already there.
  [[nodiscard]] Result<> SealingAllowedLocked(std::string_view replacing) const;

  // Pool.
  [[nodiscard]] Result<> RebuildLocked();
  Public PublicViewLocked(const Public& p, base::SysTime now) const;
  AccountSlotTelemetry RecordToTelemetryLocked(std::string_view node_id,
                                               std::string_view node_label, base::SysTime now,
                                               const Public& stored) const;
  std::optional<base::SysTime> CooldownLocked(const std::string& id) const;
  Record* FindLocked(std::string_view id);
  // The failure for an id with no readable record: the damaged record's
  // kCorruptedRecord when one holds the id, else kUnknownAccount.
  base::Error UnknownLocked(std::string_view id) const;

  // Budgets.
  std::string TodayLocked() const;
  [[nodiscard]] Result<> RoomLocked(const std::string& day, std::string_view run, int64_t cents);
  [[nodiscard]] Result<> AddSpendLocked(const std::string& day, std::string_view run, int64_t cents);
  [[nodiscard]] Result<int64_t> SpendLocked(std::string_view key) const;
  [[nodiscard]] Result<> LoadSpendLocked();
  [[nodiscard]] Result<> SaveSpendLocked(const std::string& day);
  [[nodiscard]] Result<> ChargeLocked(const std::string& day, std::string_view run, int64_t cents);
  void ReleaseReservationLocked(const std::string& day, const std::string& run, int64_t cents);
  void RecordCooldownLocked(std::string_view id, std::chrono::nanoseconds d);
  void ReleaseReservation(const std::string& day, const std::string& run, int64_t cents);

  void ApplyStoredRouteLocked();

  std::mutex mu_;
  std::filesystem::path dir_;
  Clock now_;
  std::string key_;
  std::vector<Record> records_;
  std::vector<DamagedRecord> damaged_;
  FileStamp stamp_;
  std::vector<AccountSlot> slots_;
  std::shared_ptr<AccountPool> pool_;
  AccountRouter router_;
  std::string strategy_{kStrategyFailover};
  std::string pinned_;
  std::map<std::string, base::SysTime> cooldowns_;
  std::map<std::string, uint64_t> rr_index_;
  std::unique_ptr<rigwell::telemetry::CostMeter> meter_;
  rigwell::core::TenantScope scope_;
  std::map<std::string, int64_t> reserved_daily_;
  std::map<std::string, int64_t> reserved_run_;
  int64_t daily_max_ = 0;
  int64_t run_max_ = 0;
  Options opts_;
};

}  // namespace orv::accounts
