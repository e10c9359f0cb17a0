/*
 * Looks up hub settings without a cache: two share a helper that tries a variable and then a file,
 * the third knows only its variable.
 */
#include "internal/cli/hub_config.h"

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace orv::cli {
namespace {

std::string FromEnvOrFile(std::string_view env, std::string_view home, std::string_view file) {
  if (const char* v = std::getenv(std::string(env).c_str()); v != nullptr) {
    std::string t(base::TrimSpace(v));
    // A variable of nothing but blanks counts as unset and falls through to the file.
    if (!t.empty()) return t;
  }
  // Without this check an empty home would give a relative path, read from the working directory.
  if (home.empty()) return {};
  auto data = base::ReadFile(std::filesystem::path(std::string(home)) / std::string(file));
  if (!data) return {};
  return std::string(base::TrimSpace(*data));
}

}  // namespace

std::string configuredHubID(std::string_view home) { return FromEnvOrFile(kHubIDEnv, home, kHubIDFile); }

std::string hubSessionToken(std::string_view home) {
  return FromEnvOrFile(kHubSessionEnv, home, kHubSessionFile);
}

std::string RelayTicket() {
  const char* v = std::getenv(std::string(kRelayTicketEnv).c_str());
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace orv::cli
