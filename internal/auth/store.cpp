/*
 * Keeps paired devices and pairing offers in two JSON files and decides which requests are
 * admitted. CreatePairingWithEndpoint stores a challenge and signs a URI for it, Redeem spends the
 * challenge and admits the device, and Verify checks signed requests against that device's record.
 * Memory is guarded by mu_; the methods that write also hold a file lock and reload first, so that
 * they build on what other processes saved. Connections of newly revoked devices are closed only
 * after mu_ is released.
 */
#include "internal/auth/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/config/servers.h"
#include "internal/sig/sig.h"
#include "pkg/orvproto/labels.h"
#include "pkg/orvproto/pairuri.h"
#include "pkg/orvproto/validate.h"

namespace orv::auth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The node home's one temporary prefix: the home's start-up sweep removes
// what a killed writer left (it also knows ".auth-" of earlier versions).
constexpr std::string_view kTempPrefix = ".orv-";
constexpr std::size_t kNonceBytes = 32;

base::Error Corrupt(std::string_view file, std::string_view what) {
  return base::Error::Text("auth: " + std::string(file) + ": " + std::string(what));
}

int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

bool HasControl(std::string_view s) {
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so a byte
  // test finds exactly the control code points below 32 and 127.
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// The offer form of a server mode.
std::string CanonicalPairMode(std::string_view mode) {
  std::string_view m = base::TrimSpace(mode);
  if (m == "cloud" || m == config::kModeCloud) return "cloud";
  if (m == "selfhost" || m == config::kModeSelfHosted) return "selfhost";
  return std::string(m);
}

// The profile form of an offer's server mode.
std::string InternalPairMode(std::string_view mode) {
  if (mode == "cloud") return std::string(config::kModeCloud);
  if (mode == "selfhost") return std::string(config::kModeSelfHosted);
  return std::string(mode);
}

// Steps 1 to 3 of the endpoint rules: server mode and hub URL.
base::Result<> NormalizeModeAndHub(std::string& mode, std::string& hub) {
  mode = std::string(base::TrimSpace(mode));
  if (!mode.empty()) {
    ORV_TRY(m, config::NormalizeServerMode(mode));
    mode = std::move(m);
  }
  hub = std::string(base::TrimSpace(hub));
  // The mode is normalized first because this test and the https test below compare it with the
  // config constants. With an empty mode neither test applies, but the hub URL is still validated.
  if (mode == config::kModeLocalDirect && !hub.empty()) {
    return base::FailText("auth: local_direct pairing must not include hub_url");
  }
  if (!hub.empty()) {
    ORV_TRY(h, config::ValidateHubURL(hub));
    hub = std::move(h);
    if (mode == config::kModeCloud && !hub.starts_with("https://")) {
      return base::Fail(config::kInvalidHubURL);
    }
  }
  return {};
}

base::Result<PairingEndpoint> NormalizePairingEndpoint(PairingEndpoint e) {
  ORV_RETURN_IF_ERROR(NormalizeModeAndHub(e.ServerMode, e.HubURL));
  for (std::string* url : {&e.LAN, &e.VPN, &e.Public, &e.Relay}) {
    *url = std::string(base::TrimSpace(*url));
    if (url->empty()) continue;
    ORV_TRY(v, config::ValidateHubURL(*url));
    *url = std::move(v);
  }
  // Completion of the endpoints.
  if (CanonicalPairMode(e.ServerMode) == config::kModeLocalDirect || e.DirectOnly) {
    if (e.LAN.empty() && e.VPN.empty() && e.Public.empty()) e.LAN = std::string(kDefaultDirectLAN);
    e.Relay.clear();
    e.DirectOnly = true;
  } else {
    // The hub URL fills one gap: an https hub becomes the relay if none was given, while an http
    // hub becomes the LAN address, and only when both relay and LAN are empty.
    if (e.Relay.empty() && e.HubURL.starts_with("https://")) e.Relay = e.HubURL;
    if (e.Relay.empty() && e.LAN.empty() && e.HubURL.starts_with("http://")) e.LAN = e.HubURL;
  }
  return e;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Permissions of an offer (split at ",", trimmed, each valid).
base::Result<std::vector<std::string>> ParsePermissionList(std::string_view text) {
  std::vector<std::string> out;
  // Each pass takes the text up to the next comma. Without a comma, substr(0, npos) yields the
  // rest, so "pty,tunnel" gives two items. An empty piece, as in "pty,,tunnel", is not skipped but
  // goes to ValidatePermission.
  while (true) {
    std::size_t comma = text.find(',');
    std::string item(base::TrimSpace(text.substr(0, comma)));
    ORV_RETURN_IF_ERROR(orvproto::ValidatePermission(item));
    out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The top-level array of a store file; null reads as empty.
base::Result<json::array> ReadArray(std::string_view text, std::string_view file) {
  auto v = base::ParseJson(text);
  if (!v) return base::Fail(Corrupt(file, v.error().message()));
  if (v->is_null()) return json::array{};
  if (!v->is_array()) return base::Fail(Corrupt(file, "not a JSON array"));
  return std::move(v->as_array());
}

// The records of a store file.
template <class R>
base::Result<std::vector<R>> ReadRecords(std::string_view text, std::string_view file) {
  ORV_TRY(arr, ReadArray(text, file));
  std::vector<R> out;
  out.reserve(arr.size());
  for (const json::value& v : arr) {
    auto r = base::ReadRecord<R>(v);
    // One unreadable record fails the whole file, so no caller works with a partly read list.
    if (!r) return base::Fail(Corrupt(file, r.error().message()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A store file's text: the records indented.
template <class R>
base::Result<std::string> EncodeRecords(const std::vector<R>& records) {
  base::JsonWriter w;
  w.BeginArray();
  for (const R& r : records) base::WriteRecord(w, r);
  w.EndArray();
  ORV_TRY(compact, w.Take());
  return base::IndentJson(compact);
}

}  // namespace

// The records' field tables, keys in file order.
constexpr auto JsonFieldsOf(const Device*) {
  return std::tuple{
      base::JsonField("id", &Device::ID),
      base::JsonFieldAs<base::Base64StdText>("public_key", &Device::PublicKey),
      base::JsonField("permissions", &Device::Permissions),
      base::JsonField("revoked", &Device::Revoked),
      base::JsonFieldAs<base::RFC3339LocalNanoText>("paired_at", &Device::PairedAt),
  };
}
constexpr std::string_view JsonRecordName(const Device*) { return "device"; }

constexpr auto JsonFieldsOf(const Challenge*) {
  return std::tuple{
      base::JsonFieldAs<base::Base64StdText>("nonce", &Challenge::Nonce),
      base::JsonFieldAs<base::RFC3339LocalNanoText>("expires", &Challenge::Expires),
      base::JsonField("permissions", &Challenge::Permissions),
      base::JsonField("server_mode", &Challenge::ServerMode, base::Omit::kEmpty),
      base::JsonField("hub_url", &Challenge::HubURL, base::Omit::kEmpty),
      base::JsonField("used", &Challenge::Used),
  };
}
constexpr std::string_view JsonRecordName(const Challenge*) { return "offer"; }

std::string RequestMessage(std::string_view method, std::string_view device_id, int64_t ts,
                           std::string_view nonce, std::string_view body) {
  const std::string ts_text = std::to_string(ts);
  // An empty body is signed as "{}", so a request without a body and one with an empty object have
  // the same signature text.
  return sig::Message(orvproto::kRequestSigLabel,
                      {method, device_id, ts_text, nonce, body.empty() ? "{}" : body});
}

std::string PairRedeemMessage(std::string_view node_pub, std::string_view nonce,
                              std::string_view perms) {
  return sig::Message(orvproto::kPairRedeemLabel, {node_pub, nonce, perms});
}

base::Result<std::vector<Device>> ParseDevices(std::string_view text) {
  ORV_TRY(devices, ReadRecords<Device>(text, kDevicesFile));
  // A bad key rejects the whole file: at start-up Open fails, and later RefreshLocked returns
  // before it replaces the loaded state.
  for (const Device& d : devices) ORV_RETURN_IF_ERROR(orvproto::ValidateDeviceKey(d.PublicKey));
  return std::move(devices);
}

base::Result<std::vector<Challenge>> ParseChallenges(std::string_view text) {
  return ReadRecords<Challenge>(text, kPairingsFile);
}

void WriteJson(base::JsonWriter& w, const Device& d) { base::WriteRecord(w, d); }

base::Result<Device> RedeemRequest(Store& store, std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(uri, base::GetString(p, "uri"));
  ORV_TRY(key, base::GetString(p, "public_key"));
  ORV_TRY(sig, base::GetString(p, "signature"));
  auto key_bytes = base::DecodeBase64Any(key.value_or(""));
  if (!key_bytes) return base::Fail(orvproto::kInvalidDeviceKey, "public_key is not Base64");
  auto sig_bytes = base::DecodeBase64Any(sig.value_or(""));
  if (!sig_bytes) return base::Fail(kSignatureRejected);
  return store.Redeem(uri.value_or(""), *key_bytes, *sig_bytes);
}

base::Result<std::string> EncodeDevices(const std::vector<Device>& devices) {
  return EncodeRecords(devices);
}

base::Result<std::string> EncodeChallenges(const std::vector<Challenge>& challenges) {
  return EncodeRecords(challenges);
}

Store::Store(fs::path dir, std::string node_pub, std::string node_priv, Options opts)
    : dir_(std::move(dir)),
      node_pub_(std::move(node_pub)),
      node_priv_(std::move(node_priv)),
      opts_(std::move(opts)) {}

base::Result<std::shared_ptr<Store>> Store::Open(const fs::path& dir, std::string_view node_pub,
                                                 std::string_view node_priv, Options opts) {
  ORV_RETURN_IF_ERROR(orvproto::ValidateDeviceKey(node_pub));
  if (!opts.write) {
    opts.write = [](const fs::path& p, std::string_view data) {
      return base::Write0600(p, data, kTempPrefix);
    };
  }
  std::shared_ptr<Store> s(
      new Store(dir, std::string(node_pub), std::string(node_priv), std::move(opts)));
  // The new store is not shared yet; the lock keeps the rule that methods ending in Locked run
  // under mu_. A file that exists but cannot be read or parsed makes Open fail instead of starting
  // with an empty store.
  std::lock_guard lock(s->mu_);
  ORV_TRY(snap, s->ReadFilesLocked(&s->devices_stamp_, &s->pairings_stamp_));
  s->devices_ = std::move(snap.devices);
  s->challenges_ = std::move(snap.challenges);
  return s;
}

base::SysTime Store::Now() const { return opts_.now ? opts_.now() : base::Now(); }

namespace {

// The identity of a file's current version; renames give a new inode.
template <class Stamp>
base::Result<Stamp> StampOf(const fs::path& p) {
  struct stat st{};
  Stamp s;
  if (::stat(p.c_str(), &st) != 0) {
    // A missing file is a normal state, not an error: it yields the default stamp, with exists not
    // set here.
    if (errno == ENOENT) return s;
    return base::Fail(base::kFileIO, "stat " + p.string() + ": " + std::strerror(errno));
  }
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

base::Result<Store::Snapshot> Store::ReadFilesLocked(Stamp* devices_stamp,
                                                     Stamp* pairings_stamp) const {
  Snapshot snap;
  // The stamp is taken before the read: a replacement in between is seen
  // as a change next time.
  ORV_TRY(ds, StampOf<Stamp>(Path(kDevicesFile)));
  auto dtext = base::ReadFileIfExists(Path(kDevicesFile));
  if (!dtext) return base::Fail(dtext.error());
  if (dtext->has_value()) {
    ORV_TRY(devs, ParseDevices(**dtext));
    // std::move is only a cast, so d.ID is still whole when the key is built. Of two records with
    // the same id, the later one wins.
    for (Device& d : devs) snap.devices[d.ID] = std::move(d);
  }
  ORV_TRY(ps, StampOf<Stamp>(Path(kPairingsFile)));
  auto ptext = base::ReadFileIfExists(Path(kPairingsFile));
  if (!ptext) return base::Fail(ptext.error());
  if (ptext->has_value()) {
    ORV_TRY(chs, ParseChallenges(**ptext));
    for (Challenge& c : chs) snap.challenges[base::Hex(c.Nonce)] = std::move(c);
  }
  *devices_stamp = ds;
  *pairings_stamp = ps;
  return snap;
}

base::Result<std::vector<std::string>> Store::RefreshLocked(bool force) {
  ORV_TRY(ds, StampOf<Stamp>(Path(kDevicesFile)));
  ORV_TRY(ps, StampOf<Stamp>(Path(kPairingsFile)));
  std::vector<std::string> newly_revoked;
  // With force the files are read even if the stamps match. The methods that write use it under
  // the file lock, so that the save which follows starts from the files' current content.
  if (!force && ds == devices_stamp_ && ps == pairings_stamp_) return newly_revoked;
  Stamp dstamp, pstamp;
  ORV_TRY(snap, ReadFilesLocked(&dstamp, &pstamp));
  // Compares the files with memory to find revocations made elsewhere. A revoked device not known
  // here counts too, so it also gets its mark in live_; one already revoked in memory is not
  // reported again.
  for (const auto& [id, d] : snap.devices) {
    auto old = devices_.find(id);
    if (d.Revoked && (old == devices_.end() || !old->second.Revoked)) newly_revoked.push_back(id);
  }
  // Everything that can fail is done by now, so an error above leaves memory and stamps as they
  // were.
  devices_ = std::move(snap.devices);
  challenges_ = std::move(snap.challenges);
  devices_stamp_ = dstamp;
  pairings_stamp_ = pstamp;
  return newly_revoked;
}

// Writes all of memory out, devices first and pairings second. written_devices tells the caller
// whether the devices file had already been replaced when a later step failed, which is what
// UndoSaveLocked needs to know.
base::Result<> Store::SaveLocked(bool* written_devices) {
  *written_devices = false;
  std::vector<Device> devs;
  devs.reserve(devices_.size());
  for (const auto& [id, d] : devices_) devs.push_back(d);
  std::vector<Challenge> chs;
  chs.reserve(challenges_.size());
  for (const auto& [id, c] : challenges_) chs.push_back(c);
  // Both texts are made before either file is written, so an encoding error leaves the disk
  // untouched.
  ORV_TRY(dtext, EncodeDevices(devs));
  ORV_TRY(ptext, EncodeChallenges(chs));
  if (auto r = opts_.write(Path(kDevicesFile), dtext); !r) return r;
  *written_devices = true;
  if (auto r = opts_.write(Path(kPairingsFile), ptext); !r) return r;
  // Our own writes are no outside changes.
  if (auto s = StampOf<Stamp>(Path(kDevicesFile))) devices_stamp_ = *s;
  // If a stamp cannot be taken, the old one stays, and a later refresh that finds a different
  // stamp reads the files again.
  if (auto s = StampOf<Stamp>(Path(kPairingsFile))) pairings_stamp_ = *s;
  return {};
}

// Puts the devices file back after a failed save. The caller must restore devices_ first, since
// the text is made from it. The pairings file is not rewritten, because its write is the last step
// that can fail a save. A failure here is not reported; the caller returns its own error.
void Store::UndoSaveLocked(bool written_devices) {
  if (!written_devices) return;
  std::vector<Device> devs;
  for (const auto& [id, d] : devices_) devs.push_back(d);
  auto text = EncodeDevices(devs);
  if (text && opts_.write(Path(kDevicesFile), *text)) {
    if (auto s = StampOf<Stamp>(Path(kDevicesFile))) devices_stamp_ = *s;
  }
}

// Drops stale offers and nonces from memory only; the pairings file loses them at the next save.
void Store::PruneLocked() {
  const base::SysTime now = Now();
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    const Challenge& c = it->second;
    // With an expiry of 10:00, a used offer goes from 10:00 on, while an unused one stays up to
    // and including 11:00. In that hour Redeem answers kChallengeExpired instead of
    // kUnknownDevice.
    const bool passed = c.Expires <= now;
    // An unused offer stays an hour past its expiry so that a late
    // redemption is told it expired.
    if ((c.Used && passed) || c.Expires + std::chrono::hours(1) < now) {
      it = challenges_.erase(it);
    } else {
      ++it;
    }
  }
  PruneReplayLocked(UnixSeconds(now));
}

// by_expiry_ is ordered by expiry first, so the loop can stop at the first entry still alive. Both
// indexes must shrink together, and a device whose last nonce goes loses its table too.
void Store::PruneReplayLocked(int64_t now_unix) {
  while (!by_expiry_.empty() && std::get<0>(*by_expiry_.begin()) <= now_unix) {
    // extract keeps the node alive outside the set, so device and nonce stay readable while
    // nonces_ is cleaned.
    auto node = by_expiry_.extract(by_expiry_.begin());
    const auto& [exp, device, nonce] = node.value();
    auto dev = nonces_.find(device);
    if (dev == nonces_.end()) continue;
    dev->second.erase(nonce);
    if (dev->second.empty()) nonces_.erase(dev);
  }
}

std::size_t Store::ReplayEntries() const {
  std::lock_guard lock(mu_);
  return by_expiry_.size();
}

void Store::CloseRevoked(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) live_.CloseDevice(id);
}

base::Result<std::string> Store::CreatePairingWithEndpoint(const std::vector<std::string>& perms,
                                                           std::chrono::seconds ttl,
                                                           PairingEndpoint endpoint) {
  // 1-3. Permissions, validity, endpoint.
  if (perms.empty()) return base::FailText("auth: permission set required");
  for (const std::string& p : perms) {
    ORV_RETURN_IF_ERROR(orvproto::ValidatePermission(p));
  }
  // A zero or negative ttl selects the default; one above the maximum is refused, not shortened.
  if (ttl <= std::chrono::seconds::zero()) ttl = kDefaultPairingTTL;
  if (ttl > kMaxPairingTTL) return base::FailText("auth: pairing ttl exceeds maximum");
  ORV_TRY(ep, NormalizePairingEndpoint(std::move(endpoint)));
  // 4. The nonce.
  const std::string nonce = base::RandomBytes(kNonceBytes);
  const std::string key = base::Hex(nonce);

  std::vector<std::string> revoked;
  // This error stands if building the URI fails, because that branch does not assign out.
  base::Result<std::string> out = base::FailText("auth: pair uri");
  {
    std::lock_guard lock(mu_);
    // mu_ is taken first, then the file lock, in each method that writes; another order in one of
    // them could deadlock. The file lock spans reload, change and save, so a save by another
    // process that takes the same lock cannot fall in between and be overwritten.
    ORV_TRY(flock, base::FileLock::Acquire(Path(kLockFile)));
    ORV_TRY(fresh, RefreshLocked(true));
    revoked = std::move(fresh);
    // 5. Store and save.
    PruneLocked();
    Challenge c;
    c.Nonce = nonce;
    c.Expires = Now() + ttl;
    c.Permissions = perms;
    c.ServerMode = ep.ServerMode;
    c.HubURL = ep.HubURL;
    // Rounded down to whole seconds: a stored expiry of 100.9 s becomes 100 in the offer, so the
    // offer can end up to a second before the stored challenge.
    const int64_t exp = UnixSeconds(c.Expires);
    challenges_[key] = std::move(c);
    bool written = false;
    // The challenge must be saved before an offer that refers to it is handed out. On failure it
    // leaves memory first, then the devices file is put back if it was written.
    if (auto r = SaveLocked(&written); !r) {
      challenges_.erase(key);
      UndoSaveLocked(written);
      out = base::Fail(r.error());
    } else {
      // 6. The signed offer.
      orvproto::PairOffer o;
      o.Version = "1";
      o.NodeID = base::Hex(node_pub_);
      o.PubKey = node_pub_;
      o.Nonce = base::Base64URL(nonce);
      o.Exp = exp;
      // The offer carries permissions with colons, such as "git:diff" for "git.diff"; Redeem turns
      // them back.
      for (std::string p : perms) {
        std::replace(p.begin(), p.end(), '.', ':');
        o.Perms.push_back(std::move(p));
      }
      o.LAN = ep.LAN;
      o.VPN = ep.VPN;
      o.Public = ep.Public;
      o.Relay = ep.Relay;
      o.ServerMode = CanonicalPairMode(ep.ServerMode);
      o.HubURL = ep.HubURL;
      o.DirectOnly = ep.DirectOnly;
      o.DirectOnlySet = ep.DirectOnly || !ep.LAN.empty() || !ep.VPN.empty() ||
                        !ep.Public.empty() || !ep.Relay.empty();
      auto uri = orvproto::BuildPairURI(node_priv_, std::move(o));
      if (uri) {
        out = std::move(*uri);
      } else {
        // The challenge is already saved at this point, so it is taken out of memory and the files
        // are written once more.
        challenges_.erase(key);
        bool w2 = false;
        if (!SaveLocked(&w2)) UndoSaveLocked(w2);
      }
    }
  }
  CloseRevoked(revoked);
  return out;
}

base::Result<Device> Store::Redeem(std::string_view uri, std::string_view device_pub,
                                   std::string_view signature) {
  // 1-7 need no lock: the two signatures are checked first.
  ORV_RETURN_IF_ERROR(orvproto::ValidateDeviceKey(device_pub));
  auto offer = orvproto::ParsePairURI(uri);
  if (!offer) return base::Fail(kSignatureRejected);
  // An expired offer is let through here so that Redeem can tell used, expired and unknown
  // challenges apart. The match is on the message text, so other wording there would give
  // kSignatureRejected instead.
  if (auto r = orvproto::VerifyPairURISignature(*offer, UnixSeconds(Now())); !r) {
    // Expiry is judged on the stored challenge below.
    if (r.error().message().find("pair expired") == std::string::npos) {
      return base::Fail(kSignatureRejected);
    }
  }
  // Both comparisons are done before either result is used, so the time taken does not depend on
  // the first one's outcome.
  const bool id_ok = base::ConstantTimeEqual(offer->NodeID, base::Hex(node_pub_));
  const bool key_ok = base::ConstantTimeEqual(offer->PubKey, node_pub_);
  if (!id_ok || !key_ok) return base::Fail(kSignatureRejected);
  // Mode and hub go through the same normalization as at creation, so that they can be compared
  // exactly with the stored ones.
  std::string mode = InternalPairMode(offer->ServerMode);
  std::string hub = offer->HubURL;
  ORV_RETURN_IF_ERROR(NormalizeModeAndHub(mode, hub));
  auto nonce = base::DecodeBase64URL(offer->Nonce);
  if (!nonce || nonce->size() != kNonceBytes) return base::FailText("auth: bad nonce");
  // The device's signature covers the colon form, while the store compares the dotted one. For an
  // offer with "workspace:read,pty" the signed text holds exactly that, and the list to compare is
  // "workspace.read" and "pty".
  const std::string colon_perms = Join(offer->Perms);
  std::string dotted = colon_perms;
  std::replace(dotted.begin(), dotted.end(), ':', '.');
  ORV_TRY(perms, ParsePermissionList(dotted));
  if (!base::Ed25519Verify(device_pub, PairRedeemMessage(node_pub_, *nonce, colon_perms),
                           signature)) {
    return base::Fail(kSignatureRejected);
  }

  std::vector<std::string> revoked;
  base::Result<Device> out = base::Fail(kSignatureRejected);
  {
    std::lock_guard lock(mu_);
    ORV_TRY(flock, base::FileLock::Acquire(Path(kLockFile)));
    ORV_TRY(fresh, RefreshLocked(true));
    revoked = std::move(fresh);
    // The lambda lets each check return early while CloseRevoked below still runs for the devices
    // the refresh found.
    out = [&]() -> base::Result<Device> {
      // 8. The challenge.
      PruneLocked();
      auto it = challenges_.find(base::Hex(*nonce));
      // Reached for a nonce that was never stored and for an offer already pruned.
      if (it == challenges_.end()) return base::Fail(kUnknownDevice);
      Challenge& c = it->second;
      if (c.Used) return base::Fail(kChallengeUsed);
      if (c.Expires <= Now()) return base::Fail(kChallengeExpired);
      // 9. The offer must be the one stored.
      if (c.Permissions != perms || c.ServerMode != mode || c.HubURL != hub) {
        return base::Fail(kSignatureRejected);
      }
      // 10. Admit the device; a failed save undoes it in memory and on disk.
      c.Used = true;
      Device d;
      // The id is the hex of the key, so pairing the same key again replaces its record instead of
      // adding one; previous keeps the old record for the undo.
      d.ID = base::Hex(device_pub);
      d.PublicKey = std::string(device_pub);
      d.Permissions = std::move(perms);
      d.PairedAt = Now();
      std::optional<Device> previous;
      if (auto old = devices_.find(d.ID); old != devices_.end()) previous = old->second;
      devices_[d.ID] = d;
      bool written = false;
      if (auto r = SaveLocked(&written); !r) {
        c.Used = false;
        if (previous) {
          devices_[d.ID] = *previous;
        } else {
          devices_.erase(d.ID);
        }
        UndoSaveLocked(written);
        return base::Fail(r.error());
      }
      return d;
    }();
  }
  // This must come before Readmit, since the refresh may have found this very device revoked by
  // another process. Closing first ends its old connections and sets the mark, which Readmit then
  // clears. The other way round, the device would stay marked and its new connections would be
  // closed on registering.
  CloseRevoked(revoked);
  // 11. A device paired again may hold live connections again.
  if (out) live_.Readmit(out->ID);
  return out;
}

// The checks before and after the signature, under mu_: device, clock,
// this device's replay window, control characters.
base::Result<Device> Store::AdmissibleLocked(std::string_view method, const Meta& meta,
                                             int64_t now) {
  // 3.
  auto it = devices_.find(meta.DeviceID);
  if (it == devices_.end()) return base::Fail(kUnknownDevice);
  const Device& d = it->second;
  if (d.Revoked) return base::Fail(kDeviceRevoked);
  // 4. Compared without forming ts - now, which can overflow.
  if (meta.TS < now - kMaxSkewSeconds || meta.TS > now + kMaxSkewSeconds) {
    return base::Fail(kTimestampSkew);
  }
  // 5-6. This device's replay window.
  auto dev = nonces_.find(meta.DeviceID);
  if (dev != nonces_.end() && dev->second.size() >= kReplayPerDevice) {
    // Verify's second pass does not prune beforehand, so expired nonces may still fill the window.
    // Pruning can remove the device's whole table, which would leave dev dangling, so it is looked
    // up again.
    PruneReplayLocked(now);
    dev = nonces_.find(meta.DeviceID);
    if (dev != nonces_.end() && dev->second.size() >= kReplayPerDevice) {
      return base::Fail(base::Error(kNonceReplay).Wrap("replay window full for this device"));
    }
  }
  if (dev != nonces_.end() && dev->second.contains(meta.Nonce)) return base::Fail(kNonceReplay);
  // 7. The signed texts hold no control characters.
  if (HasControl(method) || HasControl(meta.DeviceID) || HasControl(meta.Nonce)) {
    return base::Fail(kSignatureRejected);
  }
  // The callers keep this record after releasing mu_, when a refresh may already have replaced
  // devices_.
  return d;
}

namespace {

// Step 1 of Verify: the signed fields are present, the nonce bounded.
base::Result<> FieldsPresent(const Meta& meta) {
  if (meta.DeviceID.empty() || meta.Nonce.empty() || meta.Signature.empty()) {
    return base::Fail(kSignatureRejected);
  }
  // A nonce is remembered for the clock window: its length is bounded so
  // that one device cannot grow the cache without limit.
  if (meta.Nonce.size() > kMaxNonceBytes) {
    return base::Fail(kSignatureRejected);
  }
  return {};
}

}  // namespace

// Runs the checks that need neither the body nor the method, passing an empty method in its place.
// The signature only has to be present and no nonce is filed, so a pass here does not replace
// Verify.
base::Result<> Store::Precheck(const Meta& meta) {
  ORV_RETURN_IF_ERROR(FieldsPresent(meta));
  std::vector<std::string> revoked;
  base::Result<Device> device = base::Fail(kSignatureRejected);
  {
    std::lock_guard lock(mu_);
    if (auto fresh = RefreshLocked(false)) revoked = std::move(*fresh);
    PruneLocked();
    device = AdmissibleLocked("", meta, UnixSeconds(Now()));
  }
  CloseRevoked(revoked);
  if (!device) return base::Fail(device.error());
  return {};
}

// Two passes under mu_ surround the signature check. If two copies of one request both get through
// the first pass, the one that takes the lock first files the nonce, and the other gets
// kNonceReplay from the second pass.
base::Result<Caller> Store::Verify(std::string_view method, const Meta& meta) {
  // 1.
  ORV_RETURN_IF_ERROR(FieldsPresent(meta));
  std::vector<std::string> revoked;
  base::Result<Device> device = base::Fail(kSignatureRejected);
  {
    std::lock_guard lock(mu_);
    // A revocation written by another process is honoured at once; a file
    // that cannot be read keeps the state already loaded.
    if (auto fresh = RefreshLocked(false)) revoked = std::move(*fresh);
    // 2-7.
    PruneLocked();
    device = AdmissibleLocked(method, meta, UnixSeconds(Now()));
  }
  CloseRevoked(revoked);
  if (!device) return base::Fail(device.error());
  // 8. The signature, checked without the lock so that requests of many
  // connections verify in parallel.
  const std::string msg = RequestMessage(method, meta.DeviceID, meta.TS, meta.Nonce, meta.Body);
  if (!base::Ed25519Verify(device->PublicKey, msg, meta.Signature)) {
    return base::Fail(kSignatureRejected);
  }
  // 9. Checked again under the lock, since a revocation or the same nonce
  // may have come in meanwhile; the key must still be the one checked.
  std::lock_guard lock(mu_);
  ORV_TRY(again, AdmissibleLocked(method, meta, UnixSeconds(Now())));
  if (again.PublicKey != device->PublicKey) return base::Fail(kSignatureRejected);
  // Counted from the request's timestamp, not from now, because the timestamp decides how long the
  // request would pass the clock check. That is until TS + kMaxSkewSeconds, so kReplayKeepSeconds
  // must be larger, or a nonce could be forgotten while its request is still acceptable.
  const int64_t exp = meta.TS + kReplayKeepSeconds;
  // Filed only after the signature held, so a request with a wrong signature takes no place in the
  // device's window. The two indexes are filled together, as PruneReplayLocked expects.
  nonces_[meta.DeviceID][meta.Nonce] = exp;
  by_expiry_.emplace(exp, meta.DeviceID, meta.Nonce);
  return Caller{again.ID, std::move(again.Permissions), false};
}

base::Result<> Store::Revoke(std::string_view device_id) {
  std::vector<std::string> revoked;
  base::Result<> out;
  {
    std::lock_guard lock(mu_);
    ORV_TRY(flock, base::FileLock::Acquire(Path(kLockFile)));
    ORV_TRY(fresh, RefreshLocked(true));
    revoked = std::move(fresh);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) {
      out = base::Fail(kUnknownDevice);
    } else {
      // The device may already be revoked; a failed save must then restore true, not false.
      // Revoking it again succeeds and saves again.
      const bool was = it->second.Revoked;
      it->second.Revoked = true;
      bool written = false;
      if (auto r = SaveLocked(&written); !r) {
        it->second.Revoked = was;
        UndoSaveLocked(written);
        out = base::Fail(r.error());
      } else {
        // The id can be listed twice if the refresh had found it as well; the second CloseDevice
        // then has no entries left to close.
        revoked.emplace_back(device_id);
      }
    }
  }
  CloseRevoked(revoked);
  return out;
}

std::vector<Device> Store::List() {
  std::vector<std::string> revoked;
  std::vector<Device> out;
  {
    std::lock_guard lock(mu_);
    // A failed refresh is ignored, and the list then shows the state already loaded. Revoked
    // devices are listed too.
    if (auto fresh = RefreshLocked(false)) revoked = std::move(*fresh);
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  CloseRevoked(revoked);
  return out;
}

bool Store::PairingOpen() {
  std::vector<std::string> revoked;
  bool open = false;
  {
    std::lock_guard lock(mu_);
    if (auto fresh = RefreshLocked(false)) revoked = std::move(*fresh);
    // Uses the same limit as Redeem, where an offer is over at the exact moment of its expiry.
    // Nothing is pruned here, so the loop itself has to pass over used and expired offers.
    const base::SysTime now = Now();
    for (const auto& [key, c] : challenges_) {
      if (!c.Used && now < c.Expires) {
        open = true;
        break;
      }
    }
  }
  CloseRevoked(revoked);
  return open;
}

}  // namespace orv::auth
