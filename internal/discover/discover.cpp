#include "internal/base/thread.h"
#include "internal/discover/discover.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <system_error>
#include <thread>

#include "internal/accounts/provider.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace orv::discover {

namespace {

struct ToolRow {
  std::string_view name;
  std::string_view provider;
  std::vector<std::string> executables;
  std::vector<std::string> config_dirs;  // relative to the home folder
};

const std::vector<ToolRow>& Tools() {
  static const std::vector<ToolRow> rows = {
      {"claude", "claude-code", {"claude"}, {".claude"}},
      {"codex", "codex", {"codex"}, {".codex"}},
      {"gemini", "gemini-cli", {"gemini"}, {".gemini"}},
      {"cursor", "cursor-cli", {"cursor-agent", "cursor"}, {".cursor"}},
      {"opencode", "opencode", {"opencode"}, {".config/opencode", ".opencode"}},
      {"aider", "aider", {"aider"}, {".aider", ".aider.conf.yml"}},
      {"copilot", "copilot", {"copilot", "github-copilot-cli"}, {".config/github-copilot", ".copilot"}},
      {"gh", "gh", {"gh"}, {".config/gh"}},
  };
  return rows;
}

std::chrono::milliseconds ProbeLimit(std::chrono::milliseconds t) {
  if (t <= std::chrono::milliseconds::zero()) return kDefaultProbeTimeout;
  return std::min(t, kMaxProbeTimeout);
}

// The last version seen per program file, for the life of the process.
class VersionCache {
 public:
  using Key = std::tuple<std::string, int64_t, int64_t>;  // path, mtime ns, size

  // The key of the file at path as it is now (links followed).
  static std::optional<Key> KeyOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return Key{path, mtime, static_cast<int64_t>(st.st_size)};
  }
  void Put(const Key& key, const std::string& version) {
    std::lock_guard lock(mu_);
    // One entry per path: a replaced program forgets its old version.
    for (auto it = versions_.begin(); it != versions_.end();) {
      it = std::get<0>(it->first) == std::get<0>(key) ? versions_.erase(it) : std::next(it);
    }
    if (versions_.size() >= kMaxEntries) versions_.clear();
    versions_[key] = version;
  }
  std::string Get(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = versions_.find(key);
    return it == versions_.end() ? std::string() : it->second;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  std::mutex mu_;
  std::map<Key, std::string> versions_;
};

VersionCache& Versions() {
  static VersionCache* cache = new VersionCache();
  return *cache;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const CLIInfo& c) {
  w.BeginObject();
  w.Field("name", c.Name);
  w.Field("provider", c.Provider);
  w.Field("installed", c.Installed);
  if (!c.Version.empty()) w.Field("version", c.Version);
  w.Field("config_dir_exists", c.ConfigDirExists);
  w.EndObject();
}

std::string CLIListJson(const std::vector<CLIInfo>& list, base::JsonMode mode) {
  base::JsonWriter w(mode);
  w.BeginArray();
  for (const auto& c : list) WriteJson(w, c);
  w.EndArray();
  return w.str();
}

std::string UserHomeDir() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? std::string() : std::string(h);
}

bool AnyPathExists(std::string_view home, const std::vector<std::string>& rels) {
  if (home.empty()) return false;
  for (const auto& rel : rels) {
    std::string p(home);
    if (p.back() != '/') p += '/';
    p += rel;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
  }
  return false;
}

std::string SanitizeVersion(std::string_view text) {
  std::string_view line;
  bool found = false;
  while (!found) {
    std::size_t nl = text.find('\n');
    std::string_view cand = base::TrimSpace(text.substr(0, nl));
    if (!cand.empty()) {
      line = cand;
      found = true;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!found) return "";
  redact::Map m;
  return redact::RedactAndCut(m, base::ToValidUtf8(line), kMaxVersionBytes);
}

base::Result<std::string> DefaultRunVersion(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  base::RunOptions ro;
  ro.process.argv.reserve(args.size() + 1);
  ro.process.argv.push_back(program);
  ro.process.argv.insert(ro.process.argv.end(), args.begin(), args.end());
  ro.process.env = accounts::CleanBaseEnv(base::CurrentEnvironment());
  ro.process.new_process_group = true;
  ro.max_output = kVersionOutputCap;
  ro.ctx = ctx;
  ORV_TRY(r, base::Run(std::move(ro)));
  if (!base::TrimSpace(r.out).empty()) return std::move(r.out);
  if (!r.err.empty()) return std::move(r.err);
  if (!r.out.empty()) return std::move(r.out);
  if (r.timed_out || r.cancelled) {
    ORV_RETURN_IF_ERROR(ctx.Err());
    return base::Fail(base::kTimedOut);
  }
  if (r.exit_code != 0) return base::FailText("exit status " + std::to_string(r.exit_code));
  return std::string();
}

std::vector<CLIInfo> DiscoverCLIs(const base::Context& ctx, const CLIOptions& opts) {
  std::string home(base::TrimSpace(opts.HomeDir));
  if (home.empty()) home = UserHomeDir();
  const auto limit = ProbeLimit(opts.Timeout);

  LookPathFunc look = opts.LookPath;
  if (!look) {
    look = [env = base::CurrentEnvironment()](const std::string& name) {
      return base::LookPath(name, env);
    };
  }
  RunVersionFunc run = opts.RunVersion ? opts.RunVersion : RunVersionFunc(DefaultRunVersion);

  const auto& rows = Tools();
  std::vector<CLIInfo> out(rows.size());
  std::vector<std::string> programs(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ToolRow& row = rows[i];
    CLIInfo& info = out[i];
    info.Name = row.name;
    info.Provider = row.provider;
    info.ConfigDirExists = AnyPathExists(home, row.config_dirs);
    for (const auto& exe : row.executables) {
      auto p = look(exe);
      if (p && !p->empty()) {
        programs[i] = std::move(*p);
        break;
      }
    }
    info.Installed = !programs[i].empty();
  }

  base::Context bounded = ctx.WithTimeout(kDiscoveryBound);
  auto probe = [&](std::size_t i) {
    const auto key = VersionCache::KeyOf(programs[i]);
    base::Context pc = bounded.WithTimeout(limit);
    auto text = run(pc, programs[i], {"--version"});
    pc.Cancel();
    if (text) out[i].Version = SanitizeVersion(*text);
    if (!key) return;
    // Only a file that did not change while it was probed is remembered.
    if (!out[i].Version.empty()) {
      if (VersionCache::KeyOf(programs[i]) == key) Versions().Put(*key, out[i].Version);
    } else {
      out[i].Version = Versions().Get(*key);
    }
  };
  // One thread per installed tool: the slowest probe bounds the discovery.
  std::vector<std::thread> threads;
  threads.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (programs[i].empty()) continue;
    if (auto started = base::StartThread("tool probe", [&probe, i] { probe(i); })) {
      threads.push_back(std::move(*started));
    } else {
      probe(i);  // no thread to be had: probe here instead
    }
  }
  for (auto& t : threads) t.join();
  bounded.Cancel();
  return out;
}

}  // namespace orv::discover
