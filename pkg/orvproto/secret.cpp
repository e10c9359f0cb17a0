#include "pkg/orvproto/secret.h"

#include <array>
#include <memory>
#include <string>

#include <re2/re2.h>
#include <re2/set.h>

#include "pkg/orvproto/settings.h"

namespace orv::orvproto {
namespace {

// ASCII white space: blank, tab, line feed, form feed, carriage return.
#define ORV_WS "[ \\t\\n\\f\\r]"
// Base64url and the wider token alphabet.
#define ORV_ALPHA_A "[A-Za-z0-9_-]"
#define ORV_ALPHA_B "[A-Za-z0-9._~+/=-]"

struct Patterns {
  std::array<std::unique_ptr<RE2>, 18> re;
  // All patterns in one automaton: one pass over the text instead of 18.
  // Null when it could not be built; the single patterns then decide.
  std::unique_ptr<RE2::Set> set;
  bool ok = true;
};

const Patterns& Compiled() {
  static const Patterns p = [] {
    const std::string gateway = RE2::QuoteMeta(std::string(kGatewayTokenPrefix));
    const std::array<std::string, 18> sources = {
        // 1. Armour line of a key or certificate block.
        "(?i)-----BEGIN" ORV_WS "+[A-Za-z0-9 ]*(?:PRIVATE KEY|CERTIFICATE|PGP PRIVATE KEY "
        "BLOCK|EC PARAMETERS|OPENSSH PRIVATE KEY)[A-Za-z0-9 ]*-----",
        // 2. JSON Web Token (header begins with {" in Base64url).
        "eyJ" ORV_ALPHA_A "{8,}\\." ORV_ALPHA_A "{8,}\\." ORV_ALPHA_A "{8,}",
        // 3. Model vendors' secret keys.
        "\\bsk-(?:proj-|ant-|or-|live-|test-)?" ORV_ALPHA_A "{10,}",
        // 4. Stripe secret, restricted and publishable keys.
        "\\b(?:sk|rk|pk)_(?:live|test)_" ORV_ALPHA_A "{10,}",
        // 5. xAI keys.
        "\\bxai-" ORV_ALPHA_A "{10,}",
        // 6. GitHub classic tokens.
        "\\bgh[pousr]_[A-Za-z0-9]{10,}",
        // 7. GitHub fine-grained personal access tokens.
        "\\bgithub_pat_[A-Za-z0-9_]{12,}",
        // 8. GitLab personal access tokens.
        "\\bglpat-" ORV_ALPHA_A "{10,}",
        // 9. Slack tokens.
        "\\bxox[baprs]-[A-Za-z0-9-]{10,}",
        // 10. AWS access key ids.
        "\\bAKIA[0-9A-Z]{16}\\b",
        // 11. Google API keys.
        "\\bAIza[0-9A-Za-z_-]{20,}",
        // 12. Webhook signing secrets.
        "\\bwhsec_" ORV_ALPHA_A "{6,}",
        // 13. Creem API keys.
        "\\bcreem_" ORV_ALPHA_A "{6,}",
        // 14. The product's gateway tokens.
        "\\b" + gateway + "[A-Za-z0-9]{12,}",
        // 15. Bearer credentials.
        "\\b(?i:bearer)" ORV_WS "+" ORV_ALPHA_B "{8,}",
        // 16. Versioned colon tokens.
        "\\bv1:" ORV_ALPHA_A "+:" ORV_ALPHA_B "{16,}",
        // 17. Secrets in key-value form.
        "(?i)\\b(?:api[_-]?key|access[_-]?token|refresh[_-]?token|session[_-]?cookie|"
        "client[_-]?secret|private[_-]?key|password|passwd|authorization)\\b" ORV_WS "*[:=]" ORV_WS
        "*['\"]?[^ \\t\\n\\f\\r,;'\"`}\\]]{4,}",
        // 18. Credentials inside a URL.
        "(?i)https?://[^/ \\t\\n\\f\\r:@]+:[^/ \\t\\n\\f\\r@]+@",
    };
    Patterns out;
    RE2::Options opts;
    opts.set_log_errors(false);
    // Byte-wise: every pattern is ASCII, and text that is not valid UTF-8
    // must still be searched (a secret of stray bytes is still a secret).
    opts.set_encoding(RE2::Options::EncodingLatin1);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      out.re[i] = std::make_unique<RE2>(sources[i], opts);
      if (!out.re[i]->ok()) out.ok = false;
    }
    auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    bool added = true;
    for (const auto& src : sources) added = added && set->Add(src, nullptr) >= 0;
    if (added && set->Compile()) out.set = std::move(set);
    return out;
  }();
  return p;
}

#undef ORV_WS
#undef ORV_ALPHA_A
#undef ORV_ALPHA_B

}  // namespace

bool ContainsSecret(std::string_view text) {
  if (text.empty()) return false;
  const Patterns& p = Compiled();
  // A pattern that failed to compile is a build fault; treat every text as
  // suspect rather than let one through unchecked.
  if (!p.ok) return true;
  const re2::StringPiece in(text.data(), text.size());
  if (p.set) {
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (p.set->Match(in, nullptr, &info)) return true;
    if (info.kind == RE2::Set::kNoError) return false;
    // The automaton ran out of memory on this text: search pattern by pattern.
  }
  for (const auto& re : p.re) {
    if (RE2::PartialMatch(in, *re)) return true;
  }
  return false;
}

}  // namespace orv::orvproto
