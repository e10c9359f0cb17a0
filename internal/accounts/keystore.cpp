#include "internal/accounts/keystore.h"

#include <unistd.h>

#include "internal/accounts/provider.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace {

constexpr std::size_t kKeyBytes = 32;

// Only an absolute path that names an executable: a `security` found on PATH
// could be anybody's, and a missing tool is not worth a child process.
bool Usable(const std::string& tool) {
  return !tool.empty() && tool.front() == '/' && ::access(tool.c_str(), X_OK) == 0;
}
constexpr std::size_t kMaxToolOutput = 64 * 1024;

}  // namespace

SecurityToolKeyStore::SecurityToolKeyStore(std::string tool, std::chrono::milliseconds timeout)
    : tool_(std::move(tool)), timeout_(timeout) {}

std::optional<std::string> SecurityToolKeyStore::Load() {
  if (!Usable(tool_)) return std::nullopt;
  base::RunOptions opts;
  opts.process.argv = {tool_, "find-generic-password", "-a", "orv", "-s", "orv-vault-key", "-w"};
  opts.process.env = CleanBaseEnv(base::CurrentEnvironment());
  opts.process.new_process_group = true;
  opts.timeout = timeout_;
  opts.max_output = kMaxToolOutput;
  auto r = base::Run(std::move(opts));
  if (!r || r->timed_out || r->exit_code != 0 || r->out_truncated) return std::nullopt;
  auto key = base::DecodeBase64Std(base::TrimSpace(r->out));
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  return std::move(*key);
}

bool SecurityToolKeyStore::Save(std::string_view key) {
  if (key.size() != kKeyBytes) return false;
  if (!Usable(tool_)) return false;
  base::RunOptions opts;
  opts.process.argv = {tool_, "-i"};
  opts.process.env = CleanBaseEnv(base::CurrentEnvironment());
  opts.process.new_process_group = true;
  opts.process.pipe_stdin = true;
  // No -U: an existing item is never replaced, so a key that sealed records
  // depend on cannot be overwritten.
  opts.stdin_data =
      "add-generic-password -a orv -s orv-vault-key -w " + base::Base64Std(key) + "\n";
  opts.timeout = timeout_;
  opts.max_output = kMaxToolOutput;
  auto r = base::Run(std::move(opts));
  return r && !r->timed_out && r->exit_code == 0;
}

std::shared_ptr<VaultKeyStore> DefaultKeyStore() {
  return std::make_shared<SecurityToolKeyStore>();
}

}  // namespace orv::accounts
