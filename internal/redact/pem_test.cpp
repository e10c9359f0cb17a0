#include "internal/redact/pem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::redact {
namespace {

// Base64 lines of a made-up key: n lines of 64 characters, then a short one.
std::vector<std::string> KeyLines(int n, uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> lines;
  for (int i = 0; i <= n; ++i) {
    std::string l;
    const int len = i < n ? 64 : 22;
    for (int j = 0; j < len; ++j) {
      seed = seed * 1664525u + 1013904223u;
      l += kAlphabet[(seed >> 24) & 63];
    }
    if (i == n) l += "==";
    lines.push_back(l);
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

// The first piece of body found in text (every 12-byte window of every
// line is looked for); empty when none is.
std::string Leak(std::string_view text, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    for (std::size_t i = 0; i + 12 <= l.size(); i += 5) {
      if (text.find(l.substr(i, 12)) != std::string_view::npos) return l.substr(i, 12);
    }
  }
  return {};
}

struct Shape {
  std::string name;
  std::string before, key, after;  // text = before + key + after
};

// A private key in the shapes agents print it, between text that must stay.
std::vector<Shape> KeyShapes(const std::vector<std::string>& body) {
  const std::string b = "-----BEGIN PRIVATE KEY-----", e = "-----END PRIVATE KEY-----";
  const std::string rb = "-----BEGIN RSA PRIVATE KEY-----", re = "-----END RSA PRIVATE KEY-----";
  const std::string enc = "Proc-Type: 4,ENCRYPTED";
  const std::string dek = "DEK-Info: AES-128-CBC,3F17F5316E2BAC89BA9EA48E5C1E8A5F";
  return {
      {"line breaks", "key:\n", b + "\n" + Join(body, "\n") + "\n" + e, "\nsaved."},
      {"CR LF", "key:\r\n", b + "\r\n" + Join(body, "\r\n") + "\r\n" + e, "\r\nsaved."},
      // A service-account file shown as text: its JSON escapes.
      {"escaped", R"({"type": "service_account", "private_key": ")",
       b + "\\n" + Join(body, "\\n") + "\\n" + e, R"(\n", "client_email": "x"})"},
      {"escaped twice", R"("{\"private_key\": \")", b + "\\\\n" + Join(body, "\\\\n") + "\\\\n" + e,
       R"(\"}")"},
      {"escaped CR LF", "k=", b + "\\r\\n" + Join(body, "\\r\\n") + "\\r\\n" + e, " done"},
      {"one line", "key: ", b + " " + Join(body, " ") + " " + e, " (keep it safe)"},
      {"escaped with headers", "pk=\"",
       rb + "\\n" + enc + "\\n" + dek + "\\n\\n" + Join(body, "\\n") + "\\n" + re, "\" ok"},
      {"PGP block on one line", "armour: ",
       "-----BEGIN PGP PRIVATE KEY BLOCK----- " + Join(body, " ") +
           " -----END PGP PRIVATE KEY BLOCK-----",
       " end"},
  };
}

TEST(PemShapes, EveryShapeOfAPrivateKeyIsReplacedWhole) {
  const auto body = KeyLines(6, 7);
  for (const Shape& s : KeyShapes(body)) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Apply(nullptr, s.before + s.key + s.after), s.before + "[orv:pem:1]" + s.after);
  }
  // Cut short (an output cap, a truncated file): the marker and the body
  // chunks after it go; the text after them stays.
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cut = {
      {"a -----BEGIN EC PRIVATE KEY-----\\n" + Join(body, "\\n").substr(0, 150) + "\", \"n\": 1",
       "a [orv:pem:1]\", \"n\": 1"},
      {"-----BEGIN OPENSSH PRIVATE KEY----- " + body[0] + " " + body[1].substr(0, 30) + " ...",
       "[orv:pem:1] ..."},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,AB\n\n" +
           body[0] + "\n",
       "[orv:pem:1]\n"},
  };
  for (const auto& c : cut) EXPECT_EQ(Apply(nullptr, c.in), c.want) << c.in;
}

TEST(PemShapes, AMentionIsNoKey) {
  for (const std::string text : {
           "The file starts with -----BEGIN RSA PRIVATE KEY----- and is 0600.",
           "grep -l -- '-----BEGIN OPENSSH PRIVATE KEY-----' ~/.ssh/*",
           "-----BEGIN PRIVATE KEY-----\nnot here: the key lives in the vault",
           "-----BEGIN CERTIFICATE----- MIIB AAAA",
       }) {
    EXPECT_EQ(Apply(nullptr, text), text);
  }
}

TEST(PemBodyLines, WhatCanBeALineOfABody) {
  const auto body = KeyLines(2, 3);
  struct Case {
    std::string line;
    bool body;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {body[0], true},
      {"  " + body[1] + "  ", true},  // indented, as in a YAML block
      {body[2], true},                // the short last line
      {body[0] + " " + body[1] + " AB==", true},
      {"Proc-Type: 4,ENCRYPTED", true},
      {"Version: GnuPG v2 (GNU/Linux)", true},
      {"MIIB\\/abc", true},
      {"Done.", false},
      {"at the top of " + body[0], false},
      {"{\"type\":\"result\"}", false},
      {"Error: 429 Too Many Requests", false},
      {"HTTP/1.1 429", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PemBodyLine(c.line), c.body) << c.line;

  struct Scan {
    std::string text;
    bool complete;
    PemBody::Kind kind;
    std::size_t end;
    bool has_body;
  };
  const std::string l0 = body[0];
  const Scan scans[] = {
      {"", false, PemBody::kOpen, 0, false},
      {"\n" + l0 + "\n-----END X-----tail", true, PemBody::kClosed, 1 + 64 + 1 + 15, true},
      {"\\n" + l0 + "\\n-----EN", false, PemBody::kOpen, 2 + 64 + 2 + 7, true},
      {"\\n" + l0 + "\\n-----EN", true, PemBody::kBroken, 2 + 64, true},
      {"\n" + l0 + "\nThat was it.", true, PemBody::kBroken, 1 + 64, true},
      {" is what it says", true, PemBody::kBroken, 0, false},
      {"\n" + l0 + "\\", false, PemBody::kOpen, 1 + 64 + 1, true},  // an escape cut in two
  };
  for (const auto& c : scans) {
    SCOPED_TRACE(c.text);
    const PemBody b = ScanPemBody(c.text, c.complete);
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.end, c.end);
    EXPECT_EQ(b.has_body, c.has_body);
  }
}

// Feeds text to a joiner in chunks of n bytes (n = 0: irregular chunks) and
// returns what it let go, redacted as the scrubber does with each part.
std::string Stream(std::string_view text, std::size_t n, std::size_t max_hold,
                   std::size_t* parts = nullptr) {
  Map m;
  ChunkJoiner j(max_hold);
  std::string out;
  uint32_t seed = 1;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = n;
    if (len == 0) {
      seed = seed * 1664525u + 1013904223u;
      len = 1 + (seed >> 24) % 40;
    }
    const std::string part = m.Apply(j.Push(m, text.substr(at, len)));
    count += !part.empty();
    out += part;
    at += len;
  }
  out += m.Apply(j.Flush(m));
  EXPECT_FALSE(j.Holding());
  if (parts) *parts = count;
  return out;
}

TEST(ChunkJoiner, AKeySplitAcrossChunksNeverLeavesInPieces) {
  const auto body = KeyLines(8, 11);
  for (const Shape& s : KeyShapes(body)) {
    for (std::size_t n : {1u, 2u, 3u, 7u, 16u, 64u, 0u, 100000u}) {
      SCOPED_TRACE(s.name + " / chunks of " + std::to_string(n));
      const std::string out = Stream(s.before + s.key + s.after, n, ChunkJoiner::kDefaultMaxHold);
      EXPECT_EQ(Leak(out, body), "") << out;
      EXPECT_EQ(out, s.before + "[orv:pem:1]" + s.after);
    }
  }
}

TEST(ChunkJoiner, TextWithoutAKeyPassesUnchangedAndSoon) {
  const auto body = KeyLines(1, 5);
  const std::string texts[] = {
      "I'll look at the cart package first.",
      "---\ntitle: notes\n---\nUse `--begin` to start; a rule: -----\n",
      "The file starts with -----BEGIN RSA PRIVATE KEY----- and is 0600.\nNext line.",
      "A certificate:\n-----BEGIN CERTIFICATE-----\nnot printed here\n",
      "-----BEGIN PRIVATE KEY-----",  // a marker alone at the message's end
  };
  for (const std::string& t : texts) {
    for (std::size_t n : {1u, 5u, 0u}) {
      SCOPED_TRACE(t + " / " + std::to_string(n));
      EXPECT_EQ(Stream(t, n, ChunkJoiner::kDefaultMaxHold), t);
    }
  }
  // Without a dash nothing is held: every chunk leaves at once.
  std::size_t parts = 0;
  Stream("plain words only, nothing to hold back here", 4, ChunkJoiner::kDefaultMaxHold, &parts);
  EXPECT_EQ(parts, 11u);
  // A block without an END marker ends at its first line that is no body.
  const std::string open = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Join(body, "\n");
  EXPECT_EQ(Stream("k:\n" + open + "\nThat was the key.", 3, ChunkJoiner::kDefaultMaxHold),
            "k:\n[orv:pem:1]\nThat was the key.");
  EXPECT_EQ(Stream("k:\n" + open, 3, ChunkJoiner::kDefaultMaxHold), "k:\n[orv:pem:1]");
}

TEST(ChunkJoiner, ABlockLongerThanTheBoundIsReplacedAndItsRestDropped) {
  const auto body = KeyLines(40, 13);  // about 2.6 KB
  for (const std::string sep : {"\n", "\\n", " "}) {
    const std::string text = "key " + std::string("-----BEGIN RSA PRIVATE KEY-----") + sep +
                             Join(body, sep) + sep + "-----END RSA PRIVATE KEY-----" + " after";
    for (std::size_t n : {1u, 9u, 0u}) {
      SCOPED_TRACE(sep + std::to_string(n));
      const std::string out = Stream(text, n, 256);
      EXPECT_EQ(Leak(out, body), "") << out;
      EXPECT_EQ(out.substr(0, 4), "key ");
      EXPECT_TRUE(out.ends_with(" after")) << out;
      EXPECT_LT(out.size(), 40u) << out;
    }
  }
}

}  // namespace
}  // namespace orv::redact
