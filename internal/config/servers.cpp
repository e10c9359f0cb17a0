#include "internal/config/servers.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/json_fields.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/config/hosted.h"
#include "pkg/orvproto/serverurl.h"

namespace orv::config {

using base::JsonField;
using base::Omit;

// The profile's field table, keys in the order written: what is empty or
// false after "mode" is left out.
constexpr auto JsonFieldsOf(const ServerProfile*) {
  return std::tuple{
      JsonField("id", &ServerProfile::ID),
      JsonField("name", &ServerProfile::Name),
      JsonField("mode", &ServerProfile::Mode),
      JsonField("hub_url", &ServerProfile::HubURL, Omit::kEmpty),
      JsonField("direct_only", &ServerProfile::DirectOnly, Omit::kEmpty),
      JsonField("built_in", &ServerProfile::BuiltIn, Omit::kEmpty),
      JsonField("created_at", &ServerProfile::CreatedAt, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const ServerProfile*) { return "server profile"; }

constexpr auto JsonFieldsOf(const ServerStore*) {
  return std::tuple{JsonField("active_id", &ServerStore::ActiveID),
                    JsonField("profiles", &ServerStore::Profiles)};
}
constexpr std::string_view JsonRecordName(const ServerStore*) { return "server store"; }

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

constexpr std::string_view kServersFile = "servers.json";
// Advisory lock beside the file: held for every load-modify-save cycle so
// that the command line and a daemon do not lose each other's changes.
constexpr std::string_view kServersLock = ".servers.lock";
constexpr std::size_t kMaxNameBytes = 128;

// Serialises loads and changes within this process (flock is per open file,
// so the file lock alone does not exclude another thread of this process).
std::mutex& PackageMutex() {
  static std::mutex mu;
  return mu;
}

bool IsIDChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

bool IsBuiltInID(std::string_view id) { return id == kCloudProfileID || id == kLocalDirectProfileID; }

Result<std::string> ValidateName(std::string_view name, std::string_view id) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty()) return std::string(id);
  if (n.size() > kMaxNameBytes) return base::FailText("config: invalid server profile name");
  for (std::size_t i = 0; i < n.size();) {
    std::size_t len = 1;
    char32_t c = base::DecodeRune(n, i, &len);
    if (c < 32 || c == 127) return base::FailText("config: invalid server profile name");
    i += len;
  }
  return std::string(n);
}

// Normalises a store read from the file: built-ins first and always present,
// each stored profile validated (the first failure fails the whole store),
// later duplicates replacing earlier content in place.
Result<ServerStore> Normalize(const ServerStore& in) {
  ServerStore out;
  out.Profiles = BuiltInServerProfiles();
  for (const ServerProfile& stored : in.Profiles) {
    auto p = ValidateServerProfile(stored);
    if (!p) return std::unexpected(p.error());
    p->BuiltIn = IsBuiltInID(p->ID);
    ServerProfile* existing = nullptr;
    for (ServerProfile& q : out.Profiles) {
      if (q.ID == p->ID) existing = &q;
    }
    if (existing != nullptr) {
      *existing = std::move(*p);
      continue;
    }
    if (static_cast<int>(out.Profiles.size()) >= kMaxServerProfiles) {
      return Fail(kServerProfileLimit, "maximum " + std::to_string(kMaxServerProfiles) + " profiles");
    }
    out.Profiles.push_back(std::move(*p));
  }
  out.ActiveID = std::string(kCloudProfileID);
  for (const ServerProfile& q : out.Profiles) {
    if (q.ID == in.ActiveID) out.ActiveID = in.ActiveID;
  }
  return out;
}

Result<ServerStore> ParseStore(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return Fail(base::kJsonType, "servers.json: expected an object");
  ServerStore s;
  ORV_RETURN_IF_ERROR(base::ReadFields(v->get_object(), s));
  return s;
}

// Reads and normalises servers.json; the default store when it is missing.
// The caller holds the package mutex.
Result<ServerStore> LoadLocked(const fs::path& home) {
  std::error_code ec;
  fs::path file = home / kServersFile;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return DefaultServerStore();
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto stored = ParseStore(*text);
  if (!stored) return std::unexpected(stored.error());
  return Normalize(*stored);
}

Result<> EnsureHome(const fs::path& home) {
  std::error_code ec;
  if (fs::is_directory(home, ec)) return {};
  if (auto r = base::MakeAll(home, 0700); !r) return r;
  if (::chmod(home.c_str(), 0700) != 0) {
    return Fail(base::kFileIO, "chmod " + home.string() + ": " + std::generic_category().message(errno));
  }
  return {};
}

Result<> SaveLocked(const fs::path& home, const ServerStore& store) {
  if (auto r = EnsureHome(home); !r) return r;
  auto normalized = Normalize(store);
  if (!normalized) return std::unexpected(normalized.error());
  base::JsonWriter w;
  WriteJson(w, *normalized);
  auto compact = w.Take();
  if (!compact) return std::unexpected(compact.error());
  auto indented = base::IndentJson(*compact);
  if (!indented) return std::unexpected(indented.error());
  return base::Write0600(home / kServersFile, *indented);
}

// Runs one change: process mutex, file lock, re-read, change, save, read back.
template <class Change>
Result<ServerStore> Modify(const fs::path& home, Change&& change) {
  std::lock_guard<std::mutex> hold(PackageMutex());
  if (auto r = EnsureHome(home); !r) return std::unexpected(r.error());
  auto lock = base::FileLock::Acquire(home / kServersLock);
  if (!lock) return std::unexpected(lock.error());
  auto store = LoadLocked(home);
  if (!store) return store;
  if (auto r = change(*store); !r) return std::unexpected(r.error());
  if (auto r = SaveLocked(home, *store); !r) return std::unexpected(r.error());
  return LoadLocked(home);
}

}  // namespace

std::vector<ServerProfile> BuiltInServerProfiles() {
  ServerProfile cloud;
  cloud.ID = std::string(kCloudProfileID);
  cloud.Name = "Orv Cloud";
  cloud.Mode = std::string(kModeCloud);
  cloud.HubURL = std::string(kHostedHubURL);
  cloud.BuiltIn = true;
  ServerProfile direct;
  direct.ID = std::string(kLocalDirectProfileID);
  direct.Name = "Local Direct";
  direct.Mode = std::string(kModeLocalDirect);
  direct.DirectOnly = true;
  direct.BuiltIn = true;
  return {std::move(cloud), std::move(direct)};
}

ServerStore DefaultServerStore() {
  return ServerStore{std::string(kCloudProfileID), BuiltInServerProfiles()};
}

Result<std::string> NormalizeServerMode(std::string_view mode) {
  std::string m = base::AsciiLower(base::TrimSpace(mode));
  if (m == "cloud" || m == "orv-cloud" || m == "orv_cloud") return std::string(kModeCloud);
  if (m == "selfhost" || m == "self-hosted" || m == "self_hosted") return std::string(kModeSelfHosted);
  if (m == "local" || m == "local-direct" || m == "local_direct") return std::string(kModeLocalDirect);
  return Fail(kInvalidServerMode,
              base::Quote(mode) + " (expected cloud|self_hosted|local_direct)");
}

Result<> ValidateServerID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (std::size_t i = 0; ok && i < id.size(); ++i) ok = IsIDChar(id[i], i == 0);
  if (!ok) return Fail(kInvalidServerProfileID, base::Quote(id));
  return {};
}

Result<std::string> ValidateHubURL(std::string_view url) {
  bool unsafe = base::TrimSpace(url).size() != url.size();
  for (char c : url) unsafe = unsafe || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  if (unsafe) return Fail(kInvalidHubURL, "unsafe character in url");
  auto normalized = orvproto::ValidateServerURL(url);
  if (!normalized) return Fail(kInvalidHubURL, normalized.error().message());
  return normalized;
}

std::string HTTPEndpoint(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return "";
  std::string candidate;
  if (a.starts_with("wss://")) {
    candidate = "https://" + std::string(a.substr(6));
  } else if (a.starts_with("ws://")) {
    candidate = "http://" + std::string(a.substr(5));
  } else if (a.find("://") == std::string_view::npos) {
    candidate = "http://" + std::string(a);
  } else {
    candidate = std::string(a);
  }
  if (auto url = ValidateHubURL(candidate)) return *url;
  // Fall back to scheme and host alone (path, query and user information dropped).
  std::size_t sep = candidate.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  std::string_view rest = std::string_view(candidate).substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  if (auto url = ValidateHubURL(candidate.substr(0, sep) + "://" + std::string(rest))) return *url;
  return "";
}

Result<ServerProfile> ValidateServerProfile(ServerProfile p) {
  if (auto r = ValidateServerID(p.ID); !r) return std::unexpected(r.error());
  auto name = ValidateName(p.Name, p.ID);
  if (!name) return std::unexpected(name.error());
  p.Name = std::move(*name);
  auto mode = NormalizeServerMode(p.Mode);
  if (!mode) return std::unexpected(mode.error());
  p.Mode = std::move(*mode);
  std::string hub(base::TrimSpace(p.HubURL));
  if (p.Mode == kModeCloud) {
    if (hub.empty()) hub = std::string(kHostedHubURL);
    auto url = ValidateHubURL(hub);
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://")) return Fail(kInvalidHubURL, "cloud profile must use https://");
    p.HubURL = std::move(*url);
  } else if (p.Mode == kModeSelfHosted) {
    auto url = ValidateHubURL(hub);
    if (!url) return std::unexpected(url.error());
    p.HubURL = std::move(*url);
  } else {
    if (!hub.empty()) return Fail(kInvalidHubURL, "local_direct profile must not set hub_url");
    p.HubURL.clear();
    p.DirectOnly = true;
  }
  return p;
}

Result<ServerStore> LoadServerStore(const fs::path& home) {
  std::lock_guard<std::mutex> hold(PackageMutex());
  return LoadLocked(home);
}

Result<ServerProfile> ActiveServerProfile(const fs::path& home) {
  auto store = LoadServerStore(home);
  if (!store) return std::unexpected(store.error());
  for (const ServerProfile& p : store->Profiles) {
    if (p.ID == store->ActiveID) return p;
  }
  return BuiltInServerProfiles().front();
}

Result<ServerStore> AddServerProfile(const fs::path& home, ServerProfile profile) {
  auto p = ValidateServerProfile(std::move(profile));
  if (!p) return std::unexpected(p.error());
  if (IsBuiltInID(p->ID)) return Fail(kServerProfileExists);
  // A creation time from the caller is kept as given, whatever its form.
  return Modify(home, [&](ServerStore& store) -> Result<> {
    for (const ServerProfile& q : store.Profiles) {
      if (q.ID == p->ID) return Fail(kServerProfileExists);
    }
    if (static_cast<int>(store.Profiles.size()) >= kMaxServerProfiles) {
      return Fail(kServerProfileLimit, "maximum " + std::to_string(kMaxServerProfiles) + " profiles");
    }
    if (p->CreatedAt.empty()) p->CreatedAt = base::FormatRFC3339UTC(base::Now());
    p->BuiltIn = false;
    store.Profiles.push_back(*p);
    return {};
  });
}

Result<ServerStore> SelectServerProfile(const fs::path& home, std::string_view id) {
  if (auto r = ValidateServerID(id); !r) return std::unexpected(r.error());
  return Modify(home, [&](ServerStore& store) -> Result<> {
    for (const ServerProfile& q : store.Profiles) {
      if (q.ID == id) {
        store.ActiveID = std::string(id);
        return {};
      }
    }
    return Fail(kServerProfileNotFound);
  });
}

Result<ServerStore> RemoveServerProfile(const fs::path& home, std::string_view id) {
  if (auto r = ValidateServerID(id); !r) return std::unexpected(r.error());
  if (IsBuiltInID(id)) return Fail(kBuiltInServerProfile);
  return Modify(home, [&](ServerStore& store) -> Result<> {
    std::vector<ServerProfile> kept;
    bool found = false;
    for (ServerProfile& q : store.Profiles) {
      if (q.ID != id) {
        kept.push_back(std::move(q));
        continue;
      }
      if (q.BuiltIn) return Fail(kBuiltInServerProfile);
      found = true;
    }
    if (!found) return Fail(kServerProfileNotFound);
    store.Profiles = std::move(kept);
    if (store.ActiveID == id) store.ActiveID = std::string(kCloudProfileID);
    return {};
  });
}

void WriteJson(base::JsonWriter& w, const ServerProfile& p) { base::WriteRecord(w, p); }

void WriteJson(base::JsonWriter& w, const ServerStore& s) { base::WriteRecord(w, s); }

Result<ServerProfile> ServerProfileFromJson(const boost::json::object& o) {
  ServerProfile p;
  ORV_RETURN_IF_ERROR(base::ReadFields(o, p));
  return p;
}

}  // namespace orv::config
