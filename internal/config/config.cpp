#include "internal/config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json_fields.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/config/hosted.h"
#include "pkg/orvproto/validate.h"

namespace orv::config {
namespace fs = std::filesystem;

namespace {

std::unexpected<base::Error> SysFail(std::string_view op, const fs::path& path, int err) {
  std::string detail(op);
  detail += ' ';
  detail += path.string();
  detail += ": ";
  detail += std::strerror(err);
  return base::Fail(base::kFileIO, detail);
}

// Whether path exists (following links); other stat failures are errors.
base::Result<bool> Exists(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysFail("stat", path, errno);
}


base::Error CryptoError(std::string_view what) {
  return base::Error::Text("config: ed25519 " + std::string(what) + " failed");
}

// A fresh key pair as the 64-byte private form (seed, then public key).
base::Result<std::string> GenerateKey() {
  auto key = base::Ed25519Generate();
  if (!key) return base::Fail(CryptoError("key generation"));
  return key;
}

// The public key that belongs to a 32-byte seed.
base::Result<std::string> PublicFromSeed(std::string_view seed) {
  auto pub = base::Ed25519PublicFromSeed(seed);
  if (!pub) return base::Fail(CryptoError("public key derivation"));
  return pub;
}

struct Identity {
  std::string Public;
  std::string Private;
};

base::Result<Identity> ReadIdentity(const fs::path& home) {
  auto data = base::ReadFile(home / kIdentityFile);
  if (!data) return base::Fail(data.error());
  if (data->size() != kPrivateKeySize) {
    base::Cleanse(*data);
    return base::Fail(kIdentityKeySize);
  }
  Identity id;
  id.Private = std::move(*data);
  id.Public = id.Private.substr(32);
  // A stored public half that does not belong to the seed would make the
  // node sign with one key while announcing another.
  auto derived = PublicFromSeed(std::string_view(id.Private).substr(0, 32));
  if (!derived) return base::Fail(derived.error());
  if (*derived != id.Public) {
    base::Cleanse(id.Private);
    return base::Fail(kIdentityKeyMismatch);
  }
  return id;
}

base::Result<> CheckFile(const File& f) {
  if (auto r = orvproto::ValidateTransportMode(f.Transport); !r) return r;
  if (f.DailyBudgetCents < 0 || f.RunBudgetCents < 0) return base::Fail(kNegativeBudget);
  return {};
}

// Writes config.json; the caller holds the config lock.
base::Result<> SaveLocked(const fs::path& home, const File& file) {
  if (auto r = CheckFile(file); !r) return r;
  auto data = MarshalFile(file);
  if (!data) return base::Fail(data.error());
  return Write0600(home / kConfigFile, *data);
}

base::Result<base::FileLock> LockConfig(const fs::path& home) {
  return base::FileLock::Acquire(home / kConfigLockFile);
}

base::Result<std::string> UserHome() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') return std::string(env);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail(kNoUserHome, "$HOME is not defined");
}

base::Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return SysFail("getcwd", ".", errno);
  return base::JoinPath(cwd.get(), path);
}

}  // namespace

base::Result<std::string> Dir() {
  const char* env = std::getenv("ORV_HOME");
  std::string_view home = env != nullptr ? base::TrimSpace(env) : std::string_view();
  if (!home.empty()) return Absolute(home);
  auto user = UserHome();
  if (!user) return user;
  auto abs = Absolute(*user);
  if (!abs) return abs;
  return *abs + "/.orv";
}

// config.json's field table, keys in the order written.
constexpr auto JsonFieldsOf(const File*) {
  using base::JsonField;
  using base::Omit;
  return std::tuple{
      JsonField("node_id", &File::NodeID),
      JsonField("transport", &File::Transport),
      JsonField("relay_url", &File::RelayURL),
      JsonField("workspaces", &File::Workspaces, Omit::kNullWhenEmpty),
      JsonField("listen_addr", &File::ListenAddr, Omit::kEmpty),
      JsonField("daily_budget_cents", &File::DailyBudgetCents),
      JsonField("run_budget_cents", &File::RunBudgetCents),
      JsonField("route_strategy", &File::RouteStrategy),
      JsonField("pinned_account", &File::PinnedAccount, Omit::kEmpty),
      JsonField("allow_main_write", &File::AllowMainWrite),
  };
}
constexpr std::string_view JsonRecordName(const File*) { return "config.json"; }

void WriteJson(base::JsonWriter& w, const File& f) { base::WriteRecord(w, f); }

base::Result<std::string> MarshalFile(const File& file) {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  WriteJson(w, file);
  auto compact = w.Take();
  if (!compact) return compact;
  return base::IndentJson(*compact);
}

base::Result<File> ParseFile(std::string_view data) {
  auto v = base::ParseJson(data);
  if (!v) return base::Fail(v.error());
  const boost::json::object* o = v->if_object();
  if (o == nullptr) return base::Fail(base::kJsonType, "config.json must hold an object");
  File f;
  ORV_RETURN_IF_ERROR(base::ReadFields(*o, f));
  return f;
}

base::Result<File> LoadFile(const fs::path& home) {
  auto data = base::ReadFile(home / kConfigFile);
  if (!data) return base::Fail(data.error());
  auto file = ParseFile(*data);
  if (!file) return file;
  if (auto r = orvproto::ValidateTransportMode(file->Transport); !r) return base::Fail(r.error());
  return file;
}

base::Result<Layout> Load(const fs::path& home) {
  auto id = ReadIdentity(home);
  if (!id) return base::Fail(id.error());
  auto file = LoadFile(home);
  if (!file) return base::Fail(file.error());
  return Layout{home.string(), std::move(*file), std::move(id->Public), std::move(id->Private)};
}

base::Result<Layout> Init(const fs::path& home, const std::vector<std::string>& workspaces) {
  if (home.empty()) return base::Fail(kEmptyHome);
  if (auto r = base::MakeAll(home, 0700); !r) return base::Fail(r.error());
  if (::chmod(home.c_str(), 0700) != 0) return SysFail("chmod", home, errno);

  // Creation is checked and done under the lock, so two processes starting
  // at once agree on one identity and one config.json.
  auto lock = LockConfig(home);
  if (!lock) return base::Fail(lock.error());
  // Temporaries of atomic writes that a killed process left behind (one may
  // hold the identity key); a live writer keeps its own for moments only.
  for (std::string_view prefix : base::kHomeTempPrefixes) base::RemoveStaleTemporaries(home, prefix);

  const fs::path key_path = home / kIdentityFile;
  const fs::path config_path = home / kConfigFile;
  auto key_exists = Exists(key_path);
  if (!key_exists) return base::Fail(key_exists.error());
  auto config_exists = Exists(config_path);
  if (!config_exists) return base::Fail(config_exists.error());

  Identity id;
  if (*key_exists) {
    auto read = ReadIdentity(home);
    if (!read) return base::Fail(read.error());
    id = std::move(*read);
  } else {
    if (*config_exists) {
      // A new key under the old node id would silently orphan every pairing.
      return base::Fail(base::Error(kIdentityKeyMissing)
                            .Wrap("restore " + key_path.string() +
                                  ", or move config.json away to create a new identity"));
    }
    auto key = GenerateKey();
    if (!key) return base::Fail(key.error());
    id.Private = std::move(*key);
    id.Public = id.Private.substr(32);
    if (auto r = Write0600(key_path, id.Private); !r) {
      base::Cleanse(id.Private);
      return base::Fail(r.error());
    }
  }

  File file;
  if (*config_exists) {
    auto read = LoadFile(home);
    if (!read) return base::Fail(read.error());
    file = std::move(*read);
  } else {
    file.NodeID = base::Hex(id.Public);
    file.Transport = std::string(orvproto::TransportAuto);
    file.RelayURL = std::string(kHostedRelayURL);
    file.Workspaces = workspaces;
    file.RouteStrategy = "failover";
    if (auto r = SaveLocked(home, file); !r) return base::Fail(r.error());
  }
  return Layout{home.string(), std::move(file), std::move(id.Public), std::move(id.Private)};
}

base::Result<> Save(const fs::path& home, const File& file) {
  if (auto r = CheckFile(file); !r) return r;
  auto lock = LockConfig(home);
  if (!lock) return base::Fail(lock.error());
  return SaveLocked(home, file);
}

base::Result<File> Update(const fs::path& home,
                          const std::function<base::Result<>(File&)>& change) {
  auto lock = LockConfig(home);
  if (!lock) return base::Fail(lock.error());
  auto file = LoadFile(home);
  if (!file) return file;
  if (auto r = change(*file); !r) return base::Fail(r.error());
  if (auto r = SaveLocked(home, *file); !r) return base::Fail(r.error());
  return file;
}

base::Result<> Write0600(const fs::path& path, std::string_view data) {
  return base::Write0600(path, data, ".orv-");
}

}  // namespace orv::config
