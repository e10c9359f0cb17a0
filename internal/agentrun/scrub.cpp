#include "internal/agentrun/scrub.h"

#include "internal/agentrun/parse.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::agentrun {

namespace json = boost::json;

SecretScrubber::SecretScrubber(std::string_view slot_secret)
    : slot_secret_(base::TrimSpace(slot_secret)), redactor_(std::make_unique<redact::Map>()) {}

std::string SecretScrubber::String(std::string_view text) const {
  if (text.empty()) return {};
  std::string out;
  if (!slot_secret_.empty() && text.find(slot_secret_) != std::string_view::npos) {
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text.find(slot_secret_, pos);
      if (hit == std::string_view::npos) break;
      out.append(text.substr(pos, hit - pos));
      out.append(kSlotSecretPlaceholder);
      pos = hit + slot_secret_.size();
    }
    out.append(text.substr(pos));
  } else {
    out.assign(text);
  }
  redactor_->ApplyInPlace(out);
  return out;
}

json::value SecretScrubber::Value(const json::value& v) const { return ValueAt(v, 0); }

json::object SecretScrubber::Map(const json::object& o) const { return MapAt(o, 0); }

json::value SecretScrubber::ValueAt(const json::value& v, int depth) const {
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

json::object SecretScrubber::MapAt(const json::object& o, int depth) const {
  json::object out;
  out.reserve(o.size());
  for (const auto& kv : o) {
    const std::string_view raw(kv.key().data(), kv.key().size());
    std::string key = String(raw);
    // A key that scrubs to one already present (a secret beside a key
    // holding the same placeholder text) gets its own placeholder rather
    // than overwrite the other's value.
    for (int n = 0; out.contains(key); ++n) {
      std::string unique(raw);
      if (n > 0) {
        unique.push_back('\0');
        unique += std::to_string(n);
      }
      key = redactor_->Placeholder("key", unique);
    }
    out.emplace(key, ValueAt(kv.value(), depth));
  }
  return out;
}

std::string SecretScrubber::BlockPlaceholder() const {
  std::string raw(1, '\0');
  raw += "pem-block:";
  raw += std::to_string(blocks_.fetch_add(1) + 1);
  return redactor_->Placeholder("pem", raw);
}

bool SecretScrubber::PemLine(PemState& st, std::string& line) const {
  std::string out;
  std::size_t pos = 0;  // line[0, pos) is in out
  bool changed = false;
  if (st.open) {
    const redact::PemBody b = redact::ScanPemBody(line, true);
    if (b.kind == redact::PemBody::kOpen) {
      line = st.placeholder;
      return true;
    }
    st.open = false;
    // Closed, or ended inside the line after a part of the body (a line
    // with escaped line breaks).
    if (b.kind == redact::PemBody::kClosed || b.has_body) {
      out = st.placeholder;
      pos = b.end;
      changed = true;
    }
  }
  // The first BEGIN marker whose block goes on past this line opens one; a
  // block closed on the line is the redactor's, a mention is left alone.
  for (std::size_t from = pos;;) {
    const auto mk = redact::FindPemBegin(line, from);
    if (!mk) break;
    const redact::PemBody b = redact::ScanPemBody(std::string_view(line).substr(mk->end), true);
    if (b.kind == redact::PemBody::kOpen) {
      out.append(line, pos, mk->start - pos);
      st.placeholder = BlockPlaceholder();
      st.open = true;
      out += st.placeholder;
      line = std::move(out);
      return true;
    }
    // Past a closed block; past a mention's first byte only, since its
    // dashes may begin an overlapping marker.
    from = b.kind == redact::PemBody::kClosed ? mk->end + b.end : mk->start + 1;
  }
  if (!changed) return false;
  out.append(line, pos);
  line = std::move(out);
  return true;
}

std::string SecretScrubber::Delta(DeltaState& st, std::string_view chunk) const {
  return String(st.joiner.Push(*redactor_, chunk));
}

std::string SecretScrubber::FlushDelta(DeltaState& st) const {
  return String(st.joiner.Flush(*redactor_));
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != 0x1b) {
      if (c >= 0x20 || c == '\t' || c == '\n') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    const char kind = text[i++];
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 ||
                                 static_cast<unsigned char>(text[i]) > 0x7e)) {
        ++i;
      }
      if (i < text.size()) ++i;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
      // OSC and string sequences: up to BEL or ESC backslash.
      while (i < text.size() && text[i] != '\a' &&
             !(text[i] == 0x1b && i + 1 < text.size() && text[i + 1] == '\\')) {
        ++i;
      }
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    } else {
      // nF escapes: intermediate bytes, then one final byte (the byte just
      // skipped was either the final one or the first intermediate).
      if (static_cast<unsigned char>(kind) >= 0x20 && static_cast<unsigned char>(kind) <= 0x2f) {
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
               static_cast<unsigned char>(text[i]) <= 0x2f) {
          ++i;
        }
        if (i < text.size()) ++i;
      }
    }
  }
  return out;
}

std::string sanitizeErrorText(std::string_view text) {
  if (text.empty()) return std::string(kDefaultErrorText);
  redact::Map fresh;
  return redact::RedactAndCut(fresh, text, kMaxErrorTextBytes);
}

}  // namespace orv::agentrun
