// The shell's client for the node child's local interface: one JSON-RPC
// request per call, on a fresh loopback connection to /v1/ndjson, with the
// local token as bearer credential. Shares no state; any thread may call it,
// several at a time. Every call blocks its thread until it ends.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::desktop {

// Bytes read from the connection at most; the rest is left unread.
inline constexpr std::size_t kMaxLocalRpcReplyBytes = 1'056'768;
// A chunked body decodes to at most this many bytes.
inline constexpr std::size_t kMaxLocalRpcBodyBytes = 1'048'576;
// Limit for connecting, and for each single read or write that makes no
// progress (the call as a whole has no limit).
inline constexpr std::chrono::milliseconds kLocalRpcIoTimeout{2000};

// The request's body: {"id":1,"jsonrpc":"2.0","method":...,"params":...},
// compact, keys in ascending byte order at every level, then one line feed.
std::string local_rpc_body(std::string_view method, const boost::json::value& params);

// Sends method with params to the node on 127.0.0.1:port and returns the
// reply's result: a non-null `error` fails the call, an absent `result` reads
// as {"ok":true}. io_timeout replaces the 2 s read and write limit (the connect
// limit stays 2 s). Errors are plain texts for the user.
base::Result<boost::json::value> send_local_rpc(uint16_t port, std::string_view token, std::string_view method,
                                                const boost::json::value& params,
                                                std::chrono::milliseconds io_timeout = kLocalRpcIoTimeout);

// "computer_use.emergency_stop" with params {"reason": reason}.
base::Result<boost::json::value> send_emergency_stop_rpc(uint16_t port, std::string_view token,
                                                         std::string_view reason);

// Judges the raw bytes of a whole HTTP reply as send_local_rpc does.
base::Result<boost::json::value> parse_local_rpc_reply(std::string_view raw);

// Decodes a chunked HTTP body. A body without its final zero-size chunk is
// accepted as far as it goes.
base::Result<std::string> decode_chunked_body(std::string_view body);

}  // namespace orv::desktop
