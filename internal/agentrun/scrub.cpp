#include "internal/agentrun/scrub.h"

#include "internal/agentrun/parse.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::agentrun {

namespace json = boost::json;

secretScrubber::secretScrubber(std::string_view slot_secret)
    : slotSecret_(base::TrimSpace(slot_secret)), redactor_(std::make_unique<redact::Map>()) {}

std::string secretScrubber::String(std::string_view text) const {
  if (text.empty()) return {};
  std::string out;
  if (!slotSecret_.empty() && text.find(slotSecret_) != std::string_view::npos) {
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text.find(slotSecret_, pos);
      if (hit == std::string_view::npos) break;
      out.append(text.substr(pos, hit - pos));
      out.append(kSlotSecretPlaceholder);
      pos = hit + slotSecret_.size();
    }
    out.append(text.substr(pos));
  } else {
    out.assign(text);
  }
  redactor_->ApplyInPlace(out);
  return out;
}

json::value secretScrubber::Value(const json::value& v) const { return ValueAt(v, 0); }

json::object secretScrubber::Map(const json::object& o) const { return MapAt(o, 0); }

json::value secretScrubber::ValueAt(const json::value& v, int depth) const {
  switch (v.kind()) {
    case json::kind::string: {
      const auto& s = v.get_string();
      return json::value(String(std::string_view(s.data(), s.size())));
    }
    case json::kind::object:
    case json::kind::array:
      if (depth >= kMaxLineJsonDepth) {
        // Deeper than any line the parser decodes: scrub its text whole
        // rather than recurse without bound.
        auto text = base::EncodeJson(v);
        return json::value(text ? String(*text) : std::string());
      }
      if (v.is_object()) return json::value(MapAt(v.get_object(), depth + 1));
      {
        json::array out;
        out.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) out.push_back(ValueAt(e, depth + 1));
        return json::value(std::move(out));
      }
    default:
      return v;
  }
}

json::object secretScrubber::MapAt(const json::object& o, int depth) const {
  json::object out;
  out.reserve(o.size());
  for (const auto& kv : o) out.insert_or_assign(kv.key(), ValueAt(kv.value(), depth));
  return out;
}

std::string sanitizeErrorText(std::string_view text) {
  if (text.empty()) return std::string(kDefaultErrorText);
  if (text.size() > kMaxErrorTextBytes) {
    std::size_t cut = kMaxErrorTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  redact::Map fresh;
  return fresh.Apply(text);
}

}  // namespace orv::agentrun
