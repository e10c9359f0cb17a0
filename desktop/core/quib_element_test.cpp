/*
 * Checks the captured-element pipeline from the outside: the strict read, the text and record
 * clean-up, and the capture URL that chains them. A valid JSON record from RecordJson is the usual
 * base, and many cases alter one part of it, so a changed result points at that part. ReadResult
 * and ParseResult flatten a result to a short string, which lets the tables compare success and
 * error text in the same way. The sanitiser tests also feed output back in, directly and through
 * the writer and reader, to hold the fixed-point promise.
 */
#include "desktop/core/quib_element.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/text.h"

namespace orv::desktop {
namespace {

// The count is of repetitions, not bytes: ten times the two-byte é is 20 bytes but 10 code points,
// a difference the bound tests rely on.
std::string Repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A record as the inspector writes it; `extra` is spliced in before the
// closing brace, `rect` replaces the rectangle.
std::string RecordJson(std::string_view extra = "", std::string_view rect = R"({"x":-4,"y":12,"width":120,"height":32})") {
  // The delimiter J is used where the JSON text itself holds a parenthesis followed by a quote, as
  // the oklch values do; the plain delimiter would end the literal there. The rectangle goes in
  // unquoted and unchecked, so a case can pass an array, a string or a number out of range. The
  // extra text follows it and must bring its own leading comma.
  return std::string(R"({"id":"quib-1700000000000","tag_name":"button","selector":"button.btn.primary",)"
                     R"("label":"Save","role":"button","preview_url":"http://127.0.0.1:5173/",)"
                     R"J("oklch":{"background":"oklch(0.511 0.230 276.9)","foreground":"oklch(1.000 0.000 0.0)",)J"
                     R"J("border":"oklch(0.511 0.230 276.9)","accent":"oklch(1.000 0.000 0.0)"},)J"
                     R"("hex_preview":{"background":"#4F46E5","foreground":"#FFFFFF","accent":"#FFFFFF"},)"
                     R"("tailwind_classes":["inline-flex","px-4","py-2","rounded-lg","text-sm","font-semibold"],)"
                     R"("typography":{"font_family":"Inter, sans-serif","font_size":"14px","font_weight":"600",)"
                     R"("line_height":"20px","letter_spacing":"0em"},)"
                     R"("spacing":{"padding":"8px 16px","gap":"0px","radius":"8px","dimensions":"120 × 32 px"},)"
                     R"("nimb_mapping":{"package_name":"@nimb/ui","component":"Button",)"
                     R"("props_hint":"<Button variant=\"primary\" size=\"md\">"},)"
                     R"J("contrast_ratio":"6.29:1 (WCAG AA)","rect":)J") +
         std::string(rect) + std::string(extra) + "}";
}

// Changes the first match alone. A pattern that is not found marks the test as failed but lets it
// run on with the text unaltered; without that check, a case whose pattern had gone stale would
// quietly test the unmodified record.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string ReadResult(std::string_view json) {
  auto e = ReadQuibCapturedElement(json);
  return e ? "ok" : "err " + e.error().message();
}

TEST(QuibElementReader, StrictFieldsTypesAndForms) {
  const std::string base = RecordJson();
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Numbers sit on both sides of a limit: x takes -2147483648 and refuses 2147483648. 1.0 and 1e3
  // are refused although whole, because the written form decides the type; 100000000000000000000
  // is past 64 bits and counts as floating too. A duplicate spliced in at the end is refused even
  // though the record is already complete by then. The array of 15 texts has strings where nested
  // records belong, yet the length is what gets reported.
  const Case cases[] = {
      {"inspector record", base, "ok"},
      {"unknown keys ignored", RecordJson(R"(,"comment":"hi","rect2":null)"), "ok"},
      {"missing contrast_ratio", Replace(base, R"J("contrast_ratio":"6.29:1 (WCAG AA)",)J", ""),
       "err missing field `contrast_ratio`"},
      {"missing nested field", Replace(base, R"("gap":"0px",)", ""), "err missing field `gap`"},
      {"duplicate top-level", RecordJson(R"(,"label":"again")"), "err duplicate field `label`"},
      {"duplicate inside rect", RecordJson("", R"({"x":1,"y":2,"width":3,"height":4,"x":5})"),
       "err duplicate field `x`"},
      {"negative x", RecordJson("", R"({"x":-2147483648,"y":0,"width":0,"height":0})"), "ok"},
      {"x past i32", RecordJson("", R"({"x":2147483648,"y":0,"width":0,"height":0})"),
       "err invalid value: integer `2147483648`, expected i32"},
      {"largest width", RecordJson("", R"({"x":0,"y":0,"width":4294967295,"height":0})"), "ok"},
      {"width past u32", RecordJson("", R"({"x":0,"y":0,"width":4294967296,"height":0})"),
       "err invalid value: integer `4294967296`, expected u32"},
      {"negative width", RecordJson("", R"({"x":0,"y":0,"width":-1,"height":0})"),
       "err invalid value: integer `-1`, expected u32"},
      {"fractional height", RecordJson("", R"({"x":0,"y":0,"width":1,"height":2.5})"),
       "err invalid type: floating point `2.5`, expected u32"},
      {"integral float", RecordJson("", R"({"x":1.0,"y":0,"width":1,"height":2})"),
       "err invalid type: floating point `1.0`, expected i32"},
      {"exponent", RecordJson("", R"({"x":0,"y":1e3,"width":1,"height":2})"),
       "err invalid type: floating point `1e3`, expected i32"},
      {"integer read as float", RecordJson("", R"({"x":0,"y":0,"width":100000000000000000000,"height":2})"),
       "err invalid type: floating point `100000000000000000000`, expected u32"},
      {"null text", Replace(base, R"("role":"button")", R"("role":null)"),
       "err invalid type: null, expected a string"},
      {"number as text", Replace(base, R"("label":"Save")", R"("label":7)"),
       "err invalid type: integer `7`, expected a string"},
      {"class not a string", Replace(base, R"("px-4")", "4"), "err invalid type: integer `4`, expected a string"},
      {"classes not a list", Replace(base, R"(["inline-flex","px-4","py-2","rounded-lg","text-sm","font-semibold"])",
                                     R"("inline-flex")"),
       "err invalid type: string \"inline-flex\", expected a sequence"},
      {"nested record as array", RecordJson("", "[1, -2, 3, 4]"), "ok"},
      {"nested array too short", RecordJson("", "[1, 2, 3]"),
       "err invalid length 3, expected struct QuibBoundingRect with 4 elements"},
      {"nested record a string", RecordJson("", R"("0,0,1,1")"),
       "err invalid type: string \"0,0,1,1\", expected struct QuibBoundingRect"},
      // The inspector cuts on code points, so a lone surrogate never comes
      // from it: refused rather than guessed at.
      {"lone surrogate", Replace(base, R"("label":"Save")", R"("label":"Sa\ud83d")"), "err"},
      {"not JSON", "{\"id\":", "err"},
      {"top level array too long", "[" + Repeated("\"\",", 14) + "\"\"]",
       "err invalid length 15, expected struct QuibCapturedElement with 14 elements"},
  };
  for (const Case& c : cases) {
    const std::string got = ReadResult(c.json);
    // A bare "err" accepts any refusal, which leaves the wording for malformed JSON free while the
    // other rows pin the whole message.
    if (c.want == "err") {
      EXPECT_TRUE(got.starts_with("err ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(QuibElementReader, ArrayFormReadsLikeObjectForm) {
  const std::string array_form =
      R"(["quib-1","div","div.card","Hello","region","https://example.com/",)"
      R"(["a","b","c","d"],["#000000","#FFFFFF","#111111"],["block","px-0"],)"
      R"(["system-ui","14px","500","20px","0em"],["0px","0px","0px","10 × 10 px"],)"
      R"J(["@nimb/ui","Card","<Card />"],"1.00:1 (Review AA)",[0,0,10,10]])J";
  auto e = ReadQuibCapturedElement(array_form);
  ASSERT_TRUE(e) << e.error().message();
  // Position alone names a field in array form, so nested records must follow their declared order
  // too. The third of a, b, c, d is the border, while the third hex value is the accent, since
  // that record has no border.
  EXPECT_EQ(e->oklch.border, "c");
  EXPECT_EQ(e->hex_preview.accent, "#111111");
  EXPECT_EQ(e->tailwind_classes, (std::vector<std::string>{"block", "px-0"}));
  EXPECT_EQ(e->spacing.dimensions, "10 × 10 px");
  EXPECT_EQ(e->rect, (QuibBoundingRect{0, 0, 10, 10}));
  // Written back as objects, every key in order; read again, the same record.
  const std::string written = ToJson(*e);
  EXPECT_TRUE(written.starts_with(R"({"id":"quib-1","tag_name":"div","selector":"div.card","label":"Hello",)"
                                  R"("role":"region","preview_url":"https://example.com/","oklch":{"background":"a",)"))
      << written;
  EXPECT_TRUE(written.ends_with(R"J("contrast_ratio":"1.00:1 (Review AA)","rect":{"x":0,"y":0,"width":10,"height":10}})J"))
      << written;
  auto again = ReadQuibCapturedElement(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);
}

TEST(SanitizeText, ControlsThenCutThenTrim) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  // Some rows pin the order of the steps. Three line breaks and "abcd" with a limit of 2 give
  // "ab"; cutting before removing controls would leave nothing. "ab   cd" with 4 is cut to "ab"
  // and two blanks, then trimmed; trimming first would keep those blanks. Literals are split after
  // a hex escape when the next letter is also a hex digit, which the escape would swallow. The NUL
  // row passes its length, 5, because the text would otherwise stop at the NUL.
  const Case cases[] = {
      {"line break joins words", "two\nwords", 96, "twowords"},
      {"blanks around a word", "  word \t", 96, "word"},
      {"NUL and DEL", std::string("a\0b\x7f" "c", 5), 96, "abc"},
      {"C1 control U+0085 and U+009F", "a\xC2\x85" "b\xC2\x9F", 96, "ab"},
      // 0x80-0x9F as continuation bytes are part of characters: € is E2 82 AC.
      {"continuation bytes kept", "\xE2\x82\xAC\xE4\xBA\x8C", 96, "\xE2\x82\xAC\xE4\xBA\x8C"},
      {"U+00A0 is white space, not a control", "\xC2\xA0x\xC2\xA0", 96, "x"},
      {"ideographic space trimmed", "\xE3\x80\x80x\xE3\x80\x80", 96, "x"},
      {"U+200B is not white space", "\xE2\x80\x8Bx", 96, "\xE2\x80\x8Bx"},
      {"cut counts code points", Repeated("\xC3\xA9", 10), 4, Repeated("\xC3\xA9", 4)},
      {"cut keeps astral characters whole", Repeated("\xF0\x9F\x98\x80", 3), 2, Repeated("\xF0\x9F\x98\x80", 2)},
      {"controls do not count", "\n\n\nabcd", 2, "ab"},
      {"trim after cut may shorten", "ab   cd", 4, "ab"},
      {"invalid byte becomes U+FFFD", "a\xFF" "b", 96, "a\xEF\xBF\xBD" "b"},
      {"only controls", "\x01\x02\xC2\x80", 64, ""},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string got = sanitize_text(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.name;
    // Beyond its own expected text, each row must stay valid UTF-8, keep within the limit in code
    // points rather than bytes, and survive a second pass unchanged.
    EXPECT_TRUE(base::ValidUtf8(got)) << c.name;
    EXPECT_LE(base::CodePoints(got), c.n) << c.name;
    EXPECT_EQ(sanitize_text(got, c.n), got) << c.name << " (twice)";
  }
}

// Gives each caller its own copy to alter. The dereference is reached even when the read fails, so
// RecordJson with its default arguments has to remain a valid record.
QuibCapturedElement Element() {
  auto e = ReadQuibCapturedElement(RecordJson());
  EXPECT_TRUE(e);
  return *e;
}

TEST(SanitizeQuibElement, FieldRules) {
  QuibCapturedElement e = Element();
  e.label = Repeated("x", 200);
  // The line break goes as a control character and the blank by trimming, so lowering is not the
  // only step seen here.
  e.tag_name = " BUTTON\n";
  // These are 120 bytes. The 48 characters expected back take 96 bytes, so a limit counted in
  // bytes would show as a shorter role.
  e.role = Repeated("\xC3\xA9", 60);
  e.nimb_mapping.package_name = "evil-package";
  e.tailwind_classes.clear();
  // Entries 1, 6, 11 and so on up to 36 clean to nothing: the tab and U+0001 are removed as
  // controls, then the blank is trimmed. They must be dropped before the limit of 32 applies;
  // cutting the list first would leave 25 classes, because 7 of the first 32 are blank.
  for (int i = 0; i < 40; ++i) e.tailwind_classes.push_back(i % 5 == 1 ? " \t\x01" : "c" + std::to_string(i));
  e.tailwind_classes[0] = Repeated("k", 70);
  e.hex_preview.background = "#4F46E5<script>alert(1)</script>";
  e.rect = {-5, 7, 0, 4294967295u};
  const QuibCapturedElement s = sanitize_quib_element(e);
  EXPECT_EQ(s.label, Repeated("x", 96));
  EXPECT_EQ(s.tag_name, "button");
  EXPECT_EQ(s.role, Repeated("\xC3\xA9", 48));
  EXPECT_EQ(s.nimb_mapping.package_name, "@nimb/ui");
  ASSERT_EQ(s.tailwind_classes.size(), 32u);
  EXPECT_EQ(s.tailwind_classes[0], Repeated("k", 64));
  EXPECT_EQ(s.tailwind_classes[1], "c2");
  EXPECT_EQ(s.tailwind_classes[31], "c39");  // 8 blanks dropped: the first 32 of the other 32
  // The bound here is 16: 7 characters of colour, 8 of the tag and one more. Markup is cut like
  // other text, not removed or escaped, so whoever displays the value still has to escape it.
  EXPECT_EQ(s.hex_preview.background, "#4F46E5<script>a");
  EXPECT_EQ(s.rect, e.rect);
  EXPECT_EQ(s.id, e.id);
  EXPECT_EQ(s.contrast_ratio, e.contrast_ratio);

  struct UrlCase {
    std::string in, want;
  };
  // A refusal shows as an empty address rather than an error, because the sanitiser cannot fail.
  // Scheme and host decide together: http passes for localhost but not for example.com, and https
  // passes for example.com but not for the private 10.0.0.1. An accepted address comes back with
  // its host lowered and a closing slash.
  const UrlCase urls[] = {
      {"http://LOCALHOST:3000", "http://localhost:3000/"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"https://10.0.0.1/", ""},
      {"http://example.com/", ""},
      {"https://Example.COM", "https://example.com/"},
      {"", ""},
  };
  for (const UrlCase& u : urls) {
    QuibCapturedElement x = Element();
    x.preview_url = u.in;
    EXPECT_EQ(sanitize_quib_element(x).preview_url, u.want) << u.in;
  }
}

// A cut can bring a blank to the end. With the class bound of 64, 63 é followed by " x" are cut
// after the blank and trimmed to 63; trimming before the cut would leave that blank for the second
// pass to remove. The 80 blanks before z give an empty role, cut at 48, but "z" as a label, cut at
// 96.
TEST(SanitizeQuibElement, SanitisingTwiceChangesNothing) {
  // Multi-byte texts at and around each field's bound, hostile bytes, blanks
  // that the cut brings to the end.
  const std::vector<std::string> texts = {
      "",
      Repeated("\xC3\xA9", 63) + " x",
      Repeated("\xE2\x82\xAC", 16),
      Repeated("\xF0\x9F\x98\x80", 129),
      Repeated("a", 31) + "\xE3\x80\x80" + "b",
      "\x1b[31mred\x1b[0m\xC2\x9B",
      "a\xFF\xFE\xC3",
      Repeated(" \xC2\xA0", 40) + "z",
  };
  for (const std::string& t : texts) {
    QuibCapturedElement e = Element();
    // One text goes into fields with different bounds, so the same characters are cut at different
    // places in a single pass.
    for (std::string* f : {&e.id, &e.tag_name, &e.selector, &e.label, &e.role, &e.preview_url, &e.oklch.accent,
                           &e.hex_preview.foreground, &e.typography.font_family, &e.typography.letter_spacing,
                           &e.spacing.padding, &e.nimb_mapping.component, &e.nimb_mapping.props_hint,
                           &e.contrast_ratio}) {
      *f = t;
    }
    // Forty copies exceed the limit of 32, so the cut of the list is repeated on the second pass
    // as well.
    e.tailwind_classes = std::vector<std::string>(40, t);
    const QuibCapturedElement once = sanitize_quib_element(e);
    EXPECT_EQ(sanitize_quib_element(once), once) << base::Quote(t);
    // And through the writer and the reader: the same record.
    auto reread = ReadQuibCapturedElement(ToJson(once));
    // Whatever the sanitiser lets through has to satisfy the strict reader, and the writer's
    // escaping must lose nothing. ASSERT stops here, before a failed result would be dereferenced
    // below.
    ASSERT_TRUE(reread) << base::Quote(t);
    EXPECT_EQ(*reread, once) << base::Quote(t);
  }
}

std::string Capture(std::string_view json) { return "orv-quib://capture?d=" + base::Base64URL(json); }

// The label is shown on success, so a row can prove that the payload was decoded and that its text
// was cleaned.
std::string ParseResult(std::string_view url) {
  auto e = parse_quib_capture_url(url);
  return e ? "ok " + e->label : "err " + e.error().message();
}

TEST(QuibCaptureUrl, DecoderStepsInOrder) {
  const std::string json = RecordJson();
  const std::string b64 = base::Base64URL(json);
  // A payload with one spare byte is padded with "=" once; the same with the
  // spare bits set is not what an encoder of bytes writes.
  std::string odd = json + " ";  // 1 mod 3 bytes: two padding characters
  while (odd.size() % 3 != 1) odd += " ";
  // At least one blank has been added, and JSON allows white space after the value, so this still
  // decodes to the same record.
  const std::string odd_b64 = base::Base64URL(odd);
  // The leftover byte is a blank, 00100000. Base64 splits it into 001000 and 00 followed by four
  // zero bits, so the last character is A, and B sets the lowest spare bit. A lax decoder would
  // return the same bytes for both, giving one record several spellings.
  std::string odd_bits = odd_b64;
  odd_bits.back() = odd_bits.back() == 'A' ? 'B' : 'A';  // the last character holds 4 spare bits
  // JSON of exactly 16384 bytes and one more, padded with an unknown key.
  const auto sized = [&](std::size_t n) {
    std::string j = RecordJson(R"(,"pad":")");
    // The pad string is still open, with the closing brace right behind its quote, so the filling
    // goes in before that brace. From s bytes, n - s - 1 letters and one quote make s + (n - s -
    // 1) + 1 = n. The subtraction is unsigned, so n must be larger than s.
    j.insert(j.size() - 1, std::string(n - j.size() - 1, 'p') + "\"");
    EXPECT_EQ(j.size(), n);
    return j;
  };
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  // Several URLs carry a good payload next to the fault, which shows the step that speaks first:
  // the overlong one ends in a valid d, yet its length is reported. Names are compared after
  // percent-decoding and with case kept, so %64 is d and D is not. A bad first d is not rescued by
  // a good second one. 16385 bytes encode to 21847 characters, 21868 with the prefix and so under
  // the URL limit, which leaves the refusal to the JSON limit.
  const Case cases[] = {
      {"capture", Capture(json), "ok Save"},
      {"scheme case is the parser's", "ORV-QUIB://capture?d=" + b64, "ok Save"},
      {"host and path not examined", "orv-quib:anything/at/all?d=" + b64, "ok Save"},
      {"other scheme", "https://capture?d=" + b64, "err not a orv-quib capture URL"},
      {"similar scheme", "orv-quibx://capture?d=" + b64, "err not a orv-quib capture URL"},
      {"too long before anything else", "orv-quib://capture?x=" + std::string(24576, 'a') + "&d=" + b64,
       "err quib capture URL exceeds maximum length"},
      {"no d", "orv-quib://capture?e=" + b64, "err quib capture URL missing 'd' payload parameter"},
      {"no query", "orv-quib://capture", "err quib capture URL missing 'd' payload parameter"},
      {"d only in the fragment", "orv-quib://capture#d=" + b64, "err quib capture URL missing 'd' payload parameter"},
      {"first d wins", "orv-quib://capture?D=x&d=" + b64 + "&d=zzzz", "ok Save"},
      {"first d is bad", "orv-quib://capture?d=%%%&d=" + b64, "err quib capture payload is not valid base64url"},
      {"name percent-encoded", "orv-quib://capture?%64=" + b64, "ok Save"},
      {"plus is a blank", "orv-quib://capture?d=" + b64 + "+", "err quib capture payload is not valid base64url"},
      {"canonical padding accepted", "orv-quib://capture?d=" + odd_b64 + "==", "ok Save"},
      {"padding escaped", "orv-quib://capture?d=" + odd_b64 + "%3D%3D", "ok Save"},
      {"short padding refused", "orv-quib://capture?d=" + odd_b64 + "=",
       "err quib capture payload is not valid base64url"},
      {"padding past a full group", "orv-quib://capture?d=" + odd_b64 + "A===",
       "err quib capture payload is not valid base64url"},
      {"spare bits set", "orv-quib://capture?d=" + odd_bits, "err quib capture payload is not valid base64url"},
      {"JSON at the limit", Capture(sized(16384)), "ok Save"},
      {"JSON over the limit", Capture(sized(16385)), "err quib capture JSON exceeds maximum 16 KiB limit"},
      {"missing field", Capture(Replace(json, R"J("contrast_ratio":"6.29:1 (WCAG AA)",)J", "")),
       "err invalid quib capture JSON: missing field `contrast_ratio`"},
      {"duplicate field", Capture(RecordJson(R"(,"id":"x")")), "err invalid quib capture JSON: duplicate field `id`"},
      {"sanitised on the way", Capture(Replace(json, R"("label":"Save")", R"("label":"  Sa\nve\u0085 ")")),
       "ok Save"},
  };
  for (const Case& c : cases) {
    const std::string got = ParseResult(c.url);
    if (c.want == "err") {
      EXPECT_TRUE(got.starts_with("err ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // The URL bound is on the whole text, inclusive.
  std::string at_limit = Capture(json) + "&z=";
  // The filler belongs to a parameter the decoder ignores, so it changes the length and nothing
  // else. The text so far must be shorter than the bound, or the unsigned subtraction would wrap.
  at_limit += std::string(kQuibCaptureUrlMaxBytes - at_limit.size(), 'z');
  EXPECT_EQ(ParseResult(at_limit), "ok Save");
  EXPECT_EQ(ParseResult(at_limit + "z"), "err quib capture URL exceeds maximum length");
}

}  // namespace
}  // namespace orv::desktop
