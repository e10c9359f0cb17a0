#include "pkg/orvproto/secret.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include "internal/base/text.h"
#include "pkg/orvproto/settings.h"

namespace orv::orvproto {
namespace {

// ASCII white space: blank, tab, line feed, form feed, carriage return.
#define ORV_WS "[ \\t\\n\\f\\r]"
// Base64url and the wider token alphabet.
#define ORV_ALPHA_A "[A-Za-z0-9_-]"
#define ORV_ALPHA_B "[A-Za-z0-9._~+/=-]"

// Patterns 1, 15, 17 and 18 ignore case; they search the case-folded text.
constexpr bool kIgnoresCase[18] = {true,  false, false, false, false, false, false, false, false,
                                   false, false, false, false, false, true,  false, true,  true};

// One group of patterns: all in one automaton (one pass over the text instead
// of one per pattern), and each alone for when the automaton cannot be used.
struct Group {
  std::vector<std::unique_ptr<RE2>> re;
  // Null when it could not be built; the single patterns then decide.
  std::unique_ptr<RE2::Set> set;

  bool Search(std::string_view text) const {
    const re2::StringPiece in(text.data(), text.size());
    if (set) {
      RE2::Set::ErrorInfo info{RE2::Set::kNoError};
      if (set->Match(in, nullptr, &info)) return true;
      if (info.kind == RE2::Set::kNoError) return false;
      // The automaton ran out of memory on this text: search pattern by pattern.
    }
    for (const auto& r : re) {
      if (RE2::PartialMatch(in, *r)) return true;
    }
    return false;
  }
};

struct Patterns {
  Group exact;   // searched in the text as it is
  Group folded;  // searched in the case-folded text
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
    // UTF-8: lengths such as "at least 4 characters" count characters, not
    // bytes. The text is made valid UTF-8 before the search (see below).
    opts.set_encoding(RE2::Options::EncodingUTF8);
    std::unique_ptr<RE2::Set> sets[2] = {std::make_unique<RE2::Set>(opts, RE2::UNANCHORED),
                                         std::make_unique<RE2::Set>(opts, RE2::UNANCHORED)};
    bool added[2] = {true, true};
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const int g = kIgnoresCase[i] ? 1 : 0;
      Group& group = g == 1 ? out.folded : out.exact;
      group.re.push_back(std::make_unique<RE2>(sources[i], opts));
      if (!group.re.back()->ok()) out.ok = false;
      added[g] = added[g] && sets[g]->Add(sources[i], nullptr) >= 0;
    }
    if (added[0] && sets[0]->Compile()) out.exact.set = std::move(sets[0]);
    if (added[1] && sets[1]->Compile()) out.folded.set = std::move(sets[1]);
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
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII text is valid UTF-8, and the patterns' own case-insensitivity
  // covers its folding.
  if (ascii) return p.exact.Search(text) || p.folded.Search(text);
  // Each byte that is not part of valid UTF-8 becomes one U+FFFD: a secret of
  // stray bytes is still searched, one character per byte. The folded copy
  // maps every character to its simple case folding, one character for one,
  // so that a key name written with the Kelvin sign or a long s is the key
  // name, also where a pattern's word boundary touches that letter.
  std::string valid;
  std::string folded;
  valid.reserve(text.size() + 8);
  folded.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = base::DecodeRune(text, i, &len);
    i += len;
    base::AppendRune(valid, c);
    base::AppendRune(folded, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
  }
  return p.exact.Search(valid) || p.folded.Search(folded);
}

}  // namespace orv::orvproto
