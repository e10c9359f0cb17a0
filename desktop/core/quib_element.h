// The element record the preview window's inspector captures, its strict
// reader and writer, the sanitiser every captured record passes before the
// shell keeps or forwards it, and the decoder of the capture URL that carries
// one record from the inspector to the shell.
//
// A record comes from a page the shell does not control: it is read strictly
// (every field required, no field twice, exact types) and then every text is
// cleaned and bounded. The sanitiser never fails and is idempotent.
//
// Threads: plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::desktop {

struct QuibOklchPalette {
  std::string background;
  std::string foreground;
  std::string border;
  std::string accent;
  bool operator==(const QuibOklchPalette&) const = default;
};

struct QuibHexPreview {
  std::string background;
  std::string foreground;
  std::string accent;
  bool operator==(const QuibHexPreview&) const = default;
};

struct QuibTypography {
  std::string font_family;
  std::string font_size;
  std::string font_weight;
  std::string line_height;
  std::string letter_spacing;
  bool operator==(const QuibTypography&) const = default;
};

struct QuibSpacing {
  std::string padding;
  std::string gap;
  std::string radius;
  std::string dimensions;
  bool operator==(const QuibSpacing&) const = default;
};

struct QuibNimbMapping {
  std::string package_name;
  std::string component;
  std::string props_hint;
  bool operator==(const QuibNimbMapping&) const = default;
};

// CSS pixels relative to the page's viewport.
struct QuibBoundingRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const QuibBoundingRect&) const = default;
};

struct QuibCapturedElement {
  std::string id;
  std::string tag_name;
  std::string selector;
  std::string label;
  std::string role;
  std::string preview_url;
  QuibOklchPalette oklch;
  QuibHexPreview hex_preview;
  std::vector<std::string> tailwind_classes;
  QuibTypography typography;
  QuibSpacing spacing;
  QuibNimbMapping nimb_mapping;
  std::string contrast_ratio;
  QuibBoundingRect rect;
  bool operator==(const QuibCapturedElement&) const = default;
};

// The package every suggested component belongs to, whatever a page sends.
inline constexpr std::string_view kQuibPackageName = "@nimb/ui";

// Reads one record (object or array form, nested records likewise). Errors
// name the field: "missing field `rect`", "duplicate field `x`", or the type
// that did not fit.
[[nodiscard]] base::Result<QuibCapturedElement> ReadQuibCapturedElement(std::string_view json);

// Every key in declared order, nested records as objects.
void WriteJson(base::JsonWriter& w, const QuibCapturedElement& element);
std::string ToJson(const QuibCapturedElement& element);

// Removes the control characters U+0000-U+001F and U+007F-U+009F (decoded
// code points, never raw bytes), keeps the first n code points, then trims
// Unicode white space at both ends. Invalid UTF-8 bytes read as U+FFFD, so
// the result is always valid UTF-8 of at most n code points.
std::string sanitize_text(std::string_view text, std::size_t n);

// Every text through sanitize_text with its field's bound, the tag name
// ASCII-lowered, classes cut and limited, the page address normalised by the
// preview rule (empty when refused), the package name fixed; the rectangle
// as it is. A fixed point: sanitising the result changes nothing.
QuibCapturedElement sanitize_quib_element(QuibCapturedElement element);

// Bounds of a capture URL, checked before anything is decoded.
inline constexpr std::size_t kQuibCaptureUrlMaxBytes = 24576;
inline constexpr std::size_t kQuibCaptureJsonMaxBytes = 16384;

// Decodes "orv-quib://capture?d=<base64url of the record's JSON>" into a
// sanitised record. The steps, in order: the scheme is exactly orv-quib; the
// whole text at most 24576 bytes; the first form pair named d (percent
// escapes decoded, '+' as a blank); base64url unpadded, else with canonical
// padding (non-zero trailing bits are refused in both); at most 16384 bytes;
// the strict read; the sanitiser. Errors:
//   "not a orv-quib capture URL"
//   "quib capture URL exceeds maximum length"
//   "quib capture URL missing 'd' payload parameter"
//   "quib capture payload is not valid base64url"
//   "quib capture JSON exceeds maximum 16 KiB limit"
//   "invalid quib capture JSON: <reader text>"
[[nodiscard]] base::Result<QuibCapturedElement> parse_quib_capture_url(std::string_view url);

}  // namespace orv::desktop
