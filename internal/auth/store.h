// The pairing store: which remote devices may talk to this node and with
// which permissions. It lives in the node home as devices.json (paired
// devices) and pairings.json (open pairing offers), issues node-signed
// pairing URIs, admits a device that redeems one, verifies every signed
// device request (clock window, per-device replay cache, Ed25519), revokes
// devices and owns the live-connection set that revoking closes.
//
// Safe for concurrent use. One lock (mu) covers the maps and the files; the
// Ed25519 check of Verify runs outside it and its checks are repeated under
// it before the nonce is recorded. The live set is never called with mu held.
// Every change runs under mu and an advisory file lock beside the files,
// after re-reading them, so the command line and a daemon on the same home
// do not lose each other's changes; a device that a re-read finds newly
// revoked has its live connections closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/auth/caller.h"
#include "internal/auth/live.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace orv::auth {

inline const base::Sentinel kUnknownDevice{"auth: unknown device"};
inline const base::Sentinel kDeviceRevoked{"auth: device revoked"};
inline const base::Sentinel kTimestampSkew{"auth: timestamp skew"};
inline const base::Sentinel kNonceReplay{"auth: nonce replay"};
inline const base::Sentinel kSignatureRejected{"auth: signature rejected"};
inline const base::Sentinel kChallengeUsed{"auth: challenge already used"};
inline const base::Sentinel kChallengeExpired{"auth: challenge expired"};

inline constexpr std::string_view kDevicesFile = "devices.json";
inline constexpr std::string_view kPairingsFile = "pairings.json";
// Advisory lock beside the two files, held for every change.
inline constexpr std::string_view kLockFile = ".auth.lock";

inline constexpr std::chrono::seconds kDefaultPairingTTL{300};
inline constexpr std::chrono::seconds kMaxPairingTTL{3600};
// Request timestamps may differ from the node's clock by this much.
inline constexpr int64_t kMaxSkewSeconds = 120;
// A replay-cache entry lives until its request timestamp plus this.
inline constexpr int64_t kReplayKeepSeconds = 121;
// Live replay-cache entries one device may hold; past it only that device is
// refused until its entries expire.
inline constexpr std::size_t kReplayPerDevice = 4096;
// Longest request nonce accepted, in bytes. With kReplayPerDevice it bounds
// the replay cache of one device to about 2 MiB (entries and index).
inline constexpr std::size_t kMaxNonceBytes = 128;
// The LAN endpoint of a direct-only offer that names none.
inline constexpr std::string_view kDefaultDirectLAN = "http://127.0.0.1:8787";

// One paired device; JSON keys id, public_key, permissions, revoked,
// paired_at.
struct Device {
  std::string ID;         // lowercase hex of PublicKey
  std::string PublicKey;  // 32 bytes; standard padded Base64 in JSON
  std::vector<std::string> Permissions;
  bool Revoked = false;
  base::SysTime PairedAt{};

  bool operator==(const Device&) const = default;
};

// One open pairing offer; JSON keys nonce, expires, permissions,
// server_mode, hub_url (both left out when empty), used.
struct Challenge {
  std::string Nonce;  // 32 bytes; standard padded Base64 in JSON
  base::SysTime Expires{};
  std::vector<std::string> Permissions;
  std::string ServerMode;  // profile form: orv_cloud, self_hosted, local_direct
  std::string HubURL;
  bool Used = false;

  bool operator==(const Challenge&) const = default;
};

// What a new offer advertises.
struct PairingEndpoint {
  std::string ServerMode{};
  std::string HubURL{};
  std::string LAN{};
  std::string VPN{};
  std::string Public{};
  std::string Relay{};
  bool DirectOnly = false;
};

// The record's JSON form (also the file form): keys in field order,
// public_key standard padded Base64, paired_at RFC 3339 with the local offset.
void WriteJson(base::JsonWriter& w, const Device& d);

// The signature data of one device request.
struct Meta {
  std::string DeviceID;
  int64_t TS = 0;  // Unix seconds
  std::string Nonce;
  std::string Signature;  // 64 bytes
  std::string Body;       // the exact params bytes; empty signs as "{}"
};

// The bytes a device signs for one request: sig::Message over the request
// label and method, device id, decimal timestamp, nonce and body ("{}" when
// empty).
std::string RequestMessage(std::string_view method, std::string_view device_id, int64_t ts,
                           std::string_view nonce, std::string_view body);
// The bytes a device signs to redeem an offer: sig::Message over the redeem
// label and the node key, the 32 raw nonce bytes and the offer's
// permissions joined with "," in their colon form.
std::string PairRedeemMessage(std::string_view node_pub, std::string_view nonce,
                              std::string_view perms);

// The file loaders (also used by the fuzz target): a JSON array of records,
// null as empty; each device key must pass ValidateDeviceKey.
[[nodiscard]] base::Result<std::vector<Device>> ParseDevices(std::string_view json);
[[nodiscard]] base::Result<std::vector<Challenge>> ParseChallenges(std::string_view json);
// The file forms: indented by two blanks, final line feed.
[[nodiscard]] base::Result<std::string> EncodeDevices(const std::vector<Device>& devices);
[[nodiscard]] base::Result<std::string> EncodeChallenges(const std::vector<Challenge>& challenges);

class Store;

// The pre-authentication method "pair.redeem", shared by every path a device
// may use: params {"uri": pairing URI, "public_key": the device's Ed25519
// key, "signature": its signature over PairRedeemMessage} (both Base64,
// standard or URL-safe, padded or not). Returns the admitted device.
[[nodiscard]] base::Result<Device> RedeemRequest(Store& store, std::string_view params);

class Store {
 public:
  // Replaces one store file atomically; the default is Write0600 with the
  // node home's temporary prefix ".orv-".
  using Writer = std::function<base::Result<>(const std::filesystem::path&, std::string_view)>;
  struct Options {
    std::function<base::SysTime()> now;  // empty: the wall clock
    Writer write;                        // empty: the default writer
  };

  // Checks the node key, copies both keys, loads both files (missing means
  // empty). The first error is returned.
  [[nodiscard]] static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dir,
                                                   std::string_view node_pub,
                                                   std::string_view node_priv,
                                                   Options opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A stored one-time challenge and the node-signed pairing URI offering it.
  // ttl <= 0 means 5 minutes; more than 1 hour is refused.
  [[nodiscard]] base::Result<std::string> CreatePairingWithEndpoint(const std::vector<std::string>& perms,
                                                      std::chrono::seconds ttl,
                                                      PairingEndpoint endpoint);
  // Admits the device that redeems a pairing URI with its key and its
  // signature over PairRedeemMessage. Returns a copy of the stored device.
  [[nodiscard]] base::Result<Device> Redeem(std::string_view uri, std::string_view device_pub,
                              std::string_view signature);
  // Checks one signed request; the caller of a paired device on success.
  [[nodiscard]] base::Result<Caller> Verify(std::string_view method, const Meta& meta);
  // The checks of Verify that need neither the method nor the body: fields
  // present and bounded, the device paired and not revoked, the timestamp
  // within the window, the nonce not seen. Records nothing; lets a server
  // refuse a request before reading its body.
  [[nodiscard]] base::Result<> Precheck(const Meta& meta);
  // Marks the device revoked, saves, then closes its live connections.
  [[nodiscard]] base::Result<> Revoke(std::string_view device_id);
  // Copies of every device, revoked ones included, in no fixed order.
  std::vector<Device> List();
  // Whether some pairing offer can still be redeemed (not used, not
  // expired): only then may an unknown key be worth any state.
  bool PairingOpen();
  Live& LiveSet() { return live_; }

  // Replay-cache entries held (all devices); for tests and benchmarks.
  std::size_t ReplayEntries() const;

 private:
  struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Snapshot {
    std::map<std::string, Device, std::less<>> devices;
    std::map<std::string, Challenge, std::less<>> challenges;
  };

  Store(std::filesystem::path dir, std::string node_pub, std::string node_priv, Options opts);

  base::SysTime Now() const;
  std::filesystem::path Path(std::string_view name) const { return dir_ / std::string(name); }
  // Re-reads both files when either changed on disk since the last read, or
  // always with force (every change, under the file lock).
  // Returns the ids of devices the re-read found newly revoked; the caller
  // closes them after releasing mu_.
  [[nodiscard]] base::Result<std::vector<std::string>> RefreshLocked(bool force);
  [[nodiscard]] base::Result<Snapshot> ReadFilesLocked(Stamp* devices_stamp, Stamp* pairings_stamp) const;
  // Writes devices.json then pairings.json. written_devices tells whether
  // the first file was replaced before a failure.
  [[nodiscard]] base::Result<> SaveLocked(bool* written_devices);
  // After a failed save and the rollback in memory: puts a file already
  // replaced back to the rolled-back state.
  void UndoSaveLocked(bool written_devices);
  void PruneLocked();
  [[nodiscard]] base::Result<Device> AdmissibleLocked(std::string_view method, const Meta& meta, int64_t now);
  void PruneReplayLocked(int64_t now_unix);
  void CloseRevoked(const std::vector<std::string>& ids);

  const std::filesystem::path dir_;
  const std::string node_pub_;
  const std::string node_priv_;
  const Options opts_;

  mutable std::mutex mu_;
  std::map<std::string, Device, std::less<>> devices_;
  std::map<std::string, Challenge, std::less<>> challenges_;  // by hex nonce
  Stamp devices_stamp_;
  Stamp pairings_stamp_;
  // Replay cache: per device its nonces with their expiry, and every entry
  // ordered by expiry for pruning.
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> nonces_;
  std::set<std::tuple<int64_t, std::string, std::string>> by_expiry_;

  Live live_;
};

}  // namespace orv::auth
