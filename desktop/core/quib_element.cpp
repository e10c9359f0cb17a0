/*
 * Reads an element captured by the inspector out of a custom-scheme URL and writes such elements
 * back as JSON. The way in is a chain in which each step relies on the one before: scheme and
 * length, query parameter, Base64, size of the JSON, strict record, and last the cleaning of the
 * fields. A failure before the cleaning rejects the whole capture, while the cleaning shortens or
 * empties single fields and does not fail.
 */
#include "desktop/core/quib_element.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "desktop/core/security.h"
#include "desktop/core/strict_record.h"
#include "internal/base/codec.h"
#include "internal/base/text.h"

namespace orv::desktop {

namespace {

using record::Assign;
using record::ReadString;

// Reads the texts of a record whose fields are all texts, in declared order.
template <std::size_t N>
base::Result<void> ReadTexts(std::string_view json_text, const std::array<std::string_view, N>& keys,
                             std::string_view name, const std::array<std::string*, N>& into) {
  // The fields come back in the order of keys, whatever their order in the text, so keys and into
  // must list the same members in the same order.
  ORV_TRY(f, record::RecordFields(json_text, keys, name));
  // The first field that is not a text ends the reading with its error; the caller then drops its
  // partly filled record.
  for (std::size_t i = 0; i < N; ++i) ORV_RETURN_IF_ERROR(Assign(*into[i], ReadString(f[i])));
  return {};
}

base::Result<QuibOklchPalette> ReadOklch(std::string_view j) {
  QuibOklchPalette p;
  // The explicit count fixes the size of both lists, so a surplus key or target does not compile.
  // Too few would compile, so both lists must be changed together.
  ORV_RETURN_IF_ERROR(ReadTexts<4>(j, {"background", "foreground", "border", "accent"}, "QuibOklchPalette",
                                   {&p.background, &p.foreground, &p.border, &p.accent}));
  return p;
}

base::Result<QuibHexPreview> ReadHex(std::string_view j) {
  QuibHexPreview p;
  ORV_RETURN_IF_ERROR(ReadTexts<3>(j, {"background", "foreground", "accent"}, "QuibHexPreview",
                                   {&p.background, &p.foreground, &p.accent}));
  return p;
}

base::Result<QuibTypography> ReadTypography(std::string_view j) {
  QuibTypography t;
  ORV_RETURN_IF_ERROR(
      ReadTexts<5>(j, {"font_family", "font_size", "font_weight", "line_height", "letter_spacing"}, "QuibTypography",
                   {&t.font_family, &t.font_size, &t.font_weight, &t.line_height, &t.letter_spacing}));
  return t;
}

base::Result<QuibSpacing> ReadSpacing(std::string_view j) {
  QuibSpacing s;
  ORV_RETURN_IF_ERROR(ReadTexts<4>(j, {"padding", "gap", "radius", "dimensions"}, "QuibSpacing",
                                   {&s.padding, &s.gap, &s.radius, &s.dimensions}));
  return s;
}

base::Result<QuibNimbMapping> ReadMapping(std::string_view j) {
  QuibNimbMapping m;
  ORV_RETURN_IF_ERROR(ReadTexts<3>(j, {"package_name", "component", "props_hint"}, "QuibNimbMapping",
                                   {&m.package_name, &m.component, &m.props_hint}));
  return m;
}

base::Result<QuibBoundingRect> ReadRect(std::string_view j) {
  ORV_TRY(f, record::RecordFields(j, std::array<std::string_view, 4>{"x", "y", "width", "height"}, "QuibBoundingRect"));
  QuibBoundingRect r;
  // The position is signed, as an element can lie left of or above the origin; the size is read as
  // unsigned.
  ORV_RETURN_IF_ERROR(Assign(r.x, record::ReadInt32(f[0])));
  ORV_RETURN_IF_ERROR(Assign(r.y, record::ReadInt32(f[1])));
  ORV_RETURN_IF_ERROR(Assign(r.width, record::ReadUint32(f[2])));
  ORV_RETURN_IF_ERROR(Assign(r.height, record::ReadUint32(f[3])));
  return r;
}

// Covers the C0 controls, DEL and the C1 range, so it must be given decoded characters: the bytes
// 0x80 to 0x9F also occur inside ordinary UTF-8 sequences.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Form decoding of one name or value: '+' is a blank, %XX a byte; an escape
// that is not two hex digits stays as written.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 &&
               base::HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the first pair of the query named exactly "d".
std::optional<std::string> FirstDParameter(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, or it would become part of the last value.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without another '&' the query becomes empty, which ends the loop after this pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    // Splitting comes before decoding, so an escaped %26 or %3D inside a value does not split it,
    // and a name written as %64 still counts as d.
    if (FormDecode(name) != "d") continue;
    // A d without '=' gives an empty text, which is different from nullopt: the parameter is there
    // but holds nothing.
    return FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// URL-safe Base64 without padding, else with the canonical padding. Spare
// bits must be zero in both forms: an encoder of whole bytes never sets them,
// so a text with them set was not made by the inspector.
base::Result<std::string> DecodeCapturePayload(std::string_view s) {
  if (auto plain = base::DecodeBase64URL(s)) return std::move(*plain);
  // Only a text made of full groups of four can carry canonical padding, so "QQ=" is already
  // refused here.
  if (s.size() % 4 == 0 && s.ends_with('=')) {
    std::string_view body = s;
    std::size_t pad = 0;
    while (pad < 2 && body.ends_with('=')) {
      body.remove_suffix(1);
      ++pad;
    }
    // One '=' after 3 characters of the last group, two after 2.
    if (body.size() % 4 == 4 - pad && !body.ends_with('=')) {
      if (auto padded = base::DecodeBase64URL(body)) return std::move(*padded);
    }
  }
  return base::FailText("quib capture payload is not valid base64url");
}

// The URL's scheme, ASCII-lowered as a URL parser reads it; empty when the
// text does not start with a scheme.
std::string SchemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view s = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A scheme begins with a letter; digits, '+', '-' and '.' are accepted only after it.
  if (!alpha(s[0])) return {};
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return base::AsciiLower(s);
}

}  // namespace

base::Result<QuibCapturedElement> ReadQuibCapturedElement(std::string_view json_text) {
  static constexpr std::array<std::string_view, 14> kKeys = {
      "id",          "tag_name",         "selector",   "label",   "role",         "preview_url",   "oklch",
      "hex_preview", "tailwind_classes", "typography", "spacing", "nimb_mapping", "contrast_ratio", "rect"};
  // The values below are taken by their position in kKeys. A key added in the middle shifts every
  // later index, so both must change together.
  ORV_TRY(f, record::RecordFields(json_text, kKeys, "QuibCapturedElement"));
  QuibCapturedElement e;
  ORV_RETURN_IF_ERROR(Assign(e.id, ReadString(f[0])));
  ORV_RETURN_IF_ERROR(Assign(e.tag_name, ReadString(f[1])));
  ORV_RETURN_IF_ERROR(Assign(e.selector, ReadString(f[2])));
  ORV_RETURN_IF_ERROR(Assign(e.label, ReadString(f[3])));
  ORV_RETURN_IF_ERROR(Assign(e.role, ReadString(f[4])));
  ORV_RETURN_IF_ERROR(Assign(e.preview_url, ReadString(f[5])));
  // A nested record arrives as its own JSON text and is read under its own list of keys; its error
  // ends the whole reading.
  ORV_RETURN_IF_ERROR(Assign(e.oklch, ReadOklch(f[6])));
  ORV_RETURN_IF_ERROR(Assign(e.hex_preview, ReadHex(f[7])));
  ORV_RETURN_IF_ERROR(Assign(e.tailwind_classes, record::ReadStringList(f[8])));
  ORV_RETURN_IF_ERROR(Assign(e.typography, ReadTypography(f[9])));
  ORV_RETURN_IF_ERROR(Assign(e.spacing, ReadSpacing(f[10])));
  ORV_RETURN_IF_ERROR(Assign(e.nimb_mapping, ReadMapping(f[11])));
  ORV_RETURN_IF_ERROR(Assign(e.contrast_ratio, ReadString(f[12])));
  ORV_RETURN_IF_ERROR(Assign(e.rect, ReadRect(f[13])));
  return e;
}

// Writes the same keys as ReadQuibCapturedElement expects, nested records included. A field added
// on one side has to be added on the other, or written elements may no longer be read back.
void WriteJson(base::JsonWriter& w, const QuibCapturedElement& e) {
  w.BeginObject();
  w.Field("id", e.id).Field("tag_name", e.tag_name).Field("selector", e.selector).Field("label", e.label);
  w.Field("role", e.role).Field("preview_url", e.preview_url);
  w.Key("oklch").BeginObject();
  w.Field("background", e.oklch.background).Field("foreground", e.oklch.foreground);
  w.Field("border", e.oklch.border).Field("accent", e.oklch.accent).EndObject();
  w.Key("hex_preview").BeginObject();
  w.Field("background", e.hex_preview.background).Field("foreground", e.hex_preview.foreground);
  w.Field("accent", e.hex_preview.accent).EndObject();
  w.Key("tailwind_classes").BeginArray();
  for (const auto& c : e.tailwind_classes) w.String(c);
  w.EndArray();
  w.Key("typography").BeginObject();
  w.Field("font_family", e.typography.font_family).Field("font_size", e.typography.font_size);
  w.Field("font_weight", e.typography.font_weight).Field("line_height", e.typography.line_height);
  w.Field("letter_spacing", e.typography.letter_spacing).EndObject();
  w.Key("spacing").BeginObject();
  w.Field("padding", e.spacing.padding).Field("gap", e.spacing.gap).Field("radius", e.spacing.radius);
  w.Field("dimensions", e.spacing.dimensions).EndObject();
  w.Key("nimb_mapping").BeginObject();
  w.Field("package_name", e.nimb_mapping.package_name).Field("component", e.nimb_mapping.component);
  w.Field("props_hint", e.nimb_mapping.props_hint).EndObject();
  w.Field("contrast_ratio", e.contrast_ratio);
  w.Key("rect").BeginObject();
  w.Key("x").Int(e.rect.x).Key("y").Int(e.rect.y).Key("width").Uint(e.rect.width).Key("height").Uint(e.rect.height);
  w.EndObject();
  w.EndObject();
}

std::string ToJson(const QuibCapturedElement& element) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, element);
  return w.str();
}

// Drops control characters and keeps at most n of the others, counted as characters and not as
// bytes, so a multi-byte character is never cut in half.
std::string sanitize_text(std::string_view text, std::size_t n) {
  std::string kept;
  // A character takes at most 4 bytes in UTF-8; the smaller bound avoids a large reservation for a
  // short text.
  kept.reserve(std::min(text.size(), n * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < n;) {
    std::size_t len = 1;
    const char32_t c = base::DecodeRune(text, i, &len);
    i += len;
    // Dropped characters do not use up the limit and leave no blank behind: a line break between a
    // and b gives "ab".
    if (IsControl(c)) continue;
    base::AppendRune(kept, c);
    ++count;
  }
  // Trimming comes after the cut, so leading blanks use up the limit: two blanks and "ab" with n =
  // 3 give "a".
  return std::string(base::TrimSpace(kept));
}

// Takes its element by value and returns the changed copy. Each text gets its own limit; the
// numbers of rect pass through unchanged.
QuibCapturedElement sanitize_quib_element(QuibCapturedElement e) {
  e.id = sanitize_text(e.id, 64);
  e.tag_name = base::AsciiLower(sanitize_text(e.tag_name, 32));
  e.selector = sanitize_text(e.selector, 256);
  e.label = sanitize_text(e.label, 96);
  e.role = sanitize_text(e.role, 48);
  auto url = validate_preview_url(e.preview_url);
  // A preview address that is refused becomes empty instead of failing the capture, so the rest of
  // the element stays usable.
  e.preview_url = url ? std::move(*url) : std::string();
  for (std::string* s : {&e.oklch.background, &e.oklch.foreground, &e.oklch.border, &e.oklch.accent}) {
    *s = sanitize_text(*s, 64);
  }
  for (std::string* s : {&e.hex_preview.background, &e.hex_preview.foreground, &e.hex_preview.accent}) {
    *s = sanitize_text(*s, 16);
  }
  std::vector<std::string> classes;
  for (const auto& c : e.tailwind_classes) {
    // The limit counts kept classes only. Those that end up empty are skipped, so later ones can
    // still fill the 32 places.
    if (classes.size() == 32) break;
    std::string s = sanitize_text(c, 64);
    if (!s.empty()) classes.push_back(std::move(s));
  }
  e.tailwind_classes = std::move(classes);
  e.typography.font_family = sanitize_text(e.typography.font_family, 128);
  e.typography.font_size = sanitize_text(e.typography.font_size, 48);
  e.typography.font_weight = sanitize_text(e.typography.font_weight, 24);
  e.typography.line_height = sanitize_text(e.typography.line_height, 48);
  e.typography.letter_spacing = sanitize_text(e.typography.letter_spacing, 32);
  e.spacing.padding = sanitize_text(e.spacing.padding, 64);
  e.spacing.gap = sanitize_text(e.spacing.gap, 48);
  e.spacing.radius = sanitize_text(e.spacing.radius, 48);
  e.spacing.dimensions = sanitize_text(e.spacing.dimensions, 48);
  // The package name from the capture is discarded for the fixed one, so a capture cannot name
  // another package.
  e.nimb_mapping.package_name = std::string(kQuibPackageName);
  e.nimb_mapping.component = sanitize_text(e.nimb_mapping.component, 48);
  e.nimb_mapping.props_hint = sanitize_text(e.nimb_mapping.props_hint, 128);
  e.contrast_ratio = sanitize_text(e.contrast_ratio, 48);
  return e;
}

base::Result<QuibCapturedElement> parse_quib_capture_url(std::string_view url) {
  // The scheme is compared in lower case, so ORV-QUIB: is accepted too. It is checked first, so an
  // overlong URL of another kind is reported as not a capture.
  if (SchemeOf(url) != "orv-quib") return base::FailText("not a orv-quib capture URL");
  // Checked before the query is decoded, which bounds the work and memory spent on a long URL.
  if (url.size() > kQuibCaptureUrlMaxBytes) return base::FailText("quib capture URL exceeds maximum length");
  auto d = FirstDParameter(url);
  if (!d) return base::FailText("quib capture URL missing 'd' payload parameter");
  // The value has already been form-decoded, where '+' became a blank. URL-safe Base64 uses '-'
  // and '_' instead, so a proper payload is not changed by that.
  ORV_TRY(json_text, DecodeCapturePayload(*d));
  // Measured on the decoded bytes and before the JSON is parsed, so an oversized record does not
  // reach the reader.
  if (json_text.size() > kQuibCaptureJsonMaxBytes) {
    return base::FailText("quib capture JSON exceeds maximum 16 KiB limit");
  }
  auto element = ReadQuibCapturedElement(json_text);
  if (!element) return base::FailText("invalid quib capture JSON: " + element.error().message());
  return sanitize_quib_element(std::move(*element));
}

}  // namespace orv::desktop
