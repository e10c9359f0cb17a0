// Text helpers shared by the node: quoting, Unicode-aware trimming, UTF-8-safe
// cutting and padding by code points, splitting of tool output into lines and
// fields, and strict decimal integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

// %q quoting: double-quoted with \" \\ \a \b \f \n \r \t \v escapes; other bytes
// below 0x20, 0x7F and invalid UTF-8 bytes as \xNN; non-printable code points
// as \uXXXX or \UXXXXXXXX; printable (L, M, N, P, S or ASCII space) raw.
std::string Quote(std::string_view s);

// Removes leading and trailing characters of the Unicode White_Space set.
std::string_view TrimSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);

// ASCII-only lower-casing (other bytes unchanged).
std::string AsciiLower(std::string_view s);

// The longest prefix of s of at most max_bytes that does not split a UTF-8
// sequence.
std::string_view CutUtf8(std::string_view s, std::size_t max_bytes);

bool ValidUtf8(std::string_view s);
// Replaces every invalid UTF-8 byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t CodePoints(std::string_view s);

// %-Ns: s padded on the right with blanks to at least width code points.
std::string PadRight(std::string_view s, std::size_t width);

// Decodes one code point at s[i]; returns it and sets len (1 for an invalid
// byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
void AppendRune(std::string& out, char32_t c);

// ---- Splitting (views into s, nothing copied) ----

// s cut at every "\n": a final "\n" leaves an empty last line, and "" is one
// empty line. A "\r" before the "\n" stays on its line.
std::vector<std::string_view> SplitLines(std::string_view s);
// s cut at sep into at most n parts (n of 0 counts as 1); the last part keeps
// the rest, separators included.
std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t n);
// The runs of s between ASCII white space (blank, \t, \n, \v, \f, \r);
// none for a blank s.
std::vector<std::string_view> AsciiFields(std::string_view s);

// A whole decimal integer with at most one leading "+" or "-"; nullopt for
// anything else (empty, blanks, other bytes, out of the int64 range).
std::optional<std::int64_t> ParseInt64(std::string_view s);

}  // namespace orv::base
