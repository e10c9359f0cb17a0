// The narrow view of a WebSocket connection that a tunnel needs: read one
// whole message, write one binary message, drop the connection. The local
// interface server wraps its Beast stream with beast_stream.h; anything else
// that can do these four things can carry a tunnel too.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/error.h"

namespace orv::tunnel {

class MessageStream {
 public:
  // The payload of the message read; valid until the next AsyncRead.
  using ReadHandler = std::function<void(base::Result<std::string_view>)>;
  using WriteHandler = std::function<void(base::Result<>)>;

  virtual ~MessageStream() = default;

  // The executor every handler of this stream runs on. It must run one
  // handler of this stream at a time (a strand or a one-thread context), as
  // the stream's own operations require anyway.
  virtual boost::asio::any_io_executor executor() = 0;
  // Largest message AsyncRead accepts; a larger one is a read error.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // Reads one whole message, text or binary, and hands over its payload.
  // At most one read is outstanding; called from the executor.
  virtual void AsyncRead(ReadHandler done) = 0;
  // Sends payload as one binary message; payload stays valid until done
  // runs. At most one write is outstanding; called from the executor.
  virtual void AsyncWrite(std::string_view payload, WriteHandler done) = 0;
  // Drops the underlying connection without a closing handshake; pending
  // operations fail. Safe from any thread, any number of times.
  virtual void Close() = 0;
};

}  // namespace orv::tunnel
