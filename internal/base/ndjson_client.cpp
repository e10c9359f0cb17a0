/*
 * Sends one request over a non-blocking stream socket and gathers the HTTP reply in an
 * NdjsonReply. NdjsonCall connects, sends, then reads into the reply's raw buffer. In first_line
 * mode it asks Answered after each read whether to stop; Answered parses the head once and has
 * TakeBody rebuild the body from all bytes so far. Without that mode it reads to the end of the
 * stream or the read limit and leaves head and body unparsed. Failures are returned in the fault
 * and sys fields.
 */
#include "internal/base/ndjson_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/base/net.h"
#include "internal/base/text.h"

namespace orv::base {

namespace {

using Clock = std::chrono::steady_clock;

// Hexadecimal with one optional leading '+', at most 64 bits.
bool ParseChunkSize(std::string_view s, uint64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checked before the shift, because a value above this limit would lose its top four bits.
    // Within it, 1a goes from 1 to 26.
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

// True when "chunked" is one of the comma-separated codings.
bool HasChunked(std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    // Without a comma the position is npos, and substr then takes the whole remainder, so the last
    // coding is tested too.
    if (AsciiLower(TrimSpace(value.substr(0, comma))) == "chunked") return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The body so far of a 200 reply whose head ended at body_at.
void TakeBody(NdjsonReply& r, std::size_t body_at, const NdjsonCallOptions& o) {
  // Decoding restarts from the first body byte on each call and assigns the body instead of
  // appending, so repeated calls on a growing buffer do not duplicate data. The head must already
  // be set.
  std::string_view rest(r.raw.data() + body_at, r.raw.size() - body_at);
  // Chunked coding wins over a content length when the head carries both.
  if (r.head->chunked) {
    r.chunked = DecodeChunked(rest, o.max_body);
    if (r.chunked.stop == ChunkedStop::kBadSize || r.chunked.stop == ChunkedStop::kTooLarge) {
      r.fault = NdjsonFault::kBadChunked;
      return;
    }
    r.body = r.chunked.body;
    // The end of the stream also completes the body, even in the middle of a chunk; the stop value
    // still tells the two apart.
    r.body_complete = r.chunked.stop == ChunkedStop::kEnd || r.eof;
  } else if (r.head->content_length) {
    r.body = std::string(rest.substr(0, *r.head->content_length));
    r.body_complete = rest.size() >= *r.head->content_length || r.eof;
  } else {
    r.body = std::string(rest);
    r.body_complete = r.eof;
  }
}

// In first_line mode: whether the bytes read so far answer the call.
bool Answered(NdjsonReply& r, const NdjsonCallOptions& o) {
  const auto end = r.raw.find("\r\n\r\n");
  // Until the blank line arrives only the end of the stream stops the reading, and the head then
  // stays unset.
  if (end == std::string::npos) return r.eof;
  if (!r.head) {
    r.head = ParseHttpHead(std::string_view(r.raw).substr(0, end));
    if (!r.head->code) {
      r.fault = NdjsonFault::kBadHead;
      return true;
    }
  }
  // Another status ends the call once the head is in; body bytes received so far stay in raw only.
  if (*r.head->code != 200) return true;
  TakeBody(r, end + 4, o);
  // One newline is enough, since this mode wants just the first line and the server may keep the
  // stream open.
  return r.fault != NdjsonFault::kNone || r.body.find('\n') != std::string::npos || r.body_complete;
}

}  // namespace

// Decodes as much as raw holds and tells through stop why it ended. For 5, CRLF, hello, CRLF, 0,
// CRLF the body is hello and stop is kEnd.
Chunked DecodeChunked(std::string_view raw, std::size_t max_body) {
  Chunked c;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) {
      c.stop = ChunkedStop::kSizeOpen;
      return c;
    }
    std::string_view size_text = raw.substr(pos, lf - pos);
    while (!size_text.empty() && size_text.back() == '\r') size_text.remove_suffix(1);
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = TrimSpace(size_text);
    uint64_t size = 0;
    if (!ParseChunkSize(size_text, &size)) {
      c.stop = ChunkedStop::kBadSize;
      c.bad_size = std::string(size_text);
      return c;
    }
    // The zero-size chunk ends the body; trailer lines after it are not read.
    if (size == 0) {
      c.stop = ChunkedStop::kEnd;
      return c;
    }
    pos = lf + 1;
    // Comparing with the remaining bytes avoids adding a huge size to pos, which could wrap. The
    // part of the chunk that has arrived is kept.
    if (size > raw.size() - pos) {
      c.body.append(raw.substr(pos));
      c.stop = ChunkedStop::kDataOpen;
      return c;
    }
    // A max_body of zero means no limit. The sum cannot wrap, as size is at most the bytes left in
    // raw.
    if (max_body != 0 && c.body.size() + size > max_body) {
      c.stop = ChunkedStop::kTooLarge;
      return c;
    }
    c.body.append(raw.substr(pos, size));
    pos += size;
    if (pos < raw.size() && raw[pos] == '\r') ++pos;
    if (pos < raw.size() && raw[pos] == '\n') ++pos;
  }
  // The input ended on a chunk boundary, or was empty, without the closing zero-size chunk.
  c.stop = ChunkedStop::kMore;
  return c;
}

HttpHead ParseHttpHead(std::string_view head) {
  HttpHead h;
  const auto first_end = head.find('\n');
  std::string_view status = head.substr(0, first_end);
  while (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  h.status_line = std::string(status);
  if (auto sp = status.find(' '); sp != std::string_view::npos && status.size() >= sp + 4) {
    int code = 0;
    auto [p, ec] = std::from_chars(status.data() + sp + 1, status.data() + sp + 4, code);
    // All three characters must be digits of the number: 200 is accepted, while 20x stops early
    // and leaves code unset.
    if (ec == std::errc() && p == status.data() + sp + 4) h.code = code;
  }
  std::size_t pos = first_end;
  // pos is the newline that ends the previous line, so each header starts one past it; npos means
  // the last line is done.
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    pos = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = AsciiLower(TrimSpace(line.substr(0, colon)));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "transfer-encoding" && HasChunked(value)) h.chunked = true;
    if (name == "content-length") {
      std::size_t n = 0;
      auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Trailing text or overflow leaves the length unset, and TakeBody then reads to the end of
      // the stream.
      if (ec == std::errc() && q == value.data() + value.size()) h.content_length = n;
    }
  }
  return h;
}

NdjsonReply NdjsonCall(const sockaddr* addr, socklen_t len, std::string_view request,
                       const NdjsonCallOptions& o) {
  NdjsonReply r;
  // Without an overall deadline each wait gets a fresh io_limit, which bounds the time without
  // progress rather than the whole call.
  const auto io_deadline = [&] { return o.deadline ? *o.deadline : Clock::now() + o.io_limit; };
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    r.fault = NdjsonFault::kConnect;
    r.sys = std::strerror(errno);
    return r;
  }
  if (auto c = ConnectWithDeadline(fd.get(), addr, len, o.deadline ? *o.deadline : Clock::now() + o.connect_limit);
      !c) {
    r.fault = NdjsonFault::kConnect;
    r.sys = c.error().message();
    return r;
  }
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      r.sent_any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd.get(), POLLOUT, io_deadline())) continue;
      r.timed_out = true;
    }
    r.fault = NdjsonFault::kSend;
    r.sys = std::strerror(n < 0 ? errno : EPIPE);
    return r;
  }
  char buf[16384];
  for (;;) {
    // Tested before every read, and the end of the stream loops back here too, so both modes
    // decide in one place.
    if (o.first_line ? Answered(r, o) : r.eof) return r;
    if (!o.over_read_fails && r.raw.size() >= o.max_read) return r;
    std::size_t want = sizeof buf;
    // Trims the read to stop at exactly max_read. The check above guarantees at least one byte,
    // since a zero-length recv returns 0 and would pass for the end of the stream.
    if (!o.over_read_fails) want = std::min(want, o.max_read - r.raw.size());
    const ssize_t n = ::recv(fd.get(), buf, want, 0);
    if (n > 0) {
      r.raw.append(buf, static_cast<std::size_t>(n));
      // In this mode reads may pass the limit, which is how an oversized reply is noticed; one of
      // exactly max_read bytes is accepted.
      if (o.over_read_fails && r.raw.size() > o.max_read) {
        r.fault = NdjsonFault::kTooLarge;
        return r;
      }
      continue;
    }
    if (n == 0) {
      r.eof = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitFd(fd.get(), POLLIN, io_deadline())) continue;
      r.timed_out = true;
    }
    r.fault = NdjsonFault::kRead;
    r.sys = std::strerror(errno);
    return r;
  }
}

}  // namespace orv::base
