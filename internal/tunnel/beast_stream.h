// MessageStream over a server's WebSocket (httpserver's WebSocket type), for
// the tunnel endpoints of the interface server and the Direct listener: after
// the upgrade they hand their stream here and give the result to
// Tunnel::ServeAttachedAsync. Include only where Beast is already in use.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/httpserver/websocket.h"
#include "internal/tunnel/message_stream.h"

namespace orv::tunnel {

// WsStream is a boost::beast::websocket::stream over a beast::tcp_stream
// (plain or under TLS). The stream must have no operation pending when it is
// handed over; its executor must be a strand or a one-thread context.
template <class WsStream>
class BeastMessageStream final : public MessageStream,
                                 public std::enable_shared_from_this<BeastMessageStream<WsStream>> {
 public:
  explicit BeastMessageStream(WsStream ws) : ws_(std::move(ws)) {
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    tcp.expires_never();  // the tunnel keeps its own idle and write deadlines
    boost::system::error_code ec;
    tcp.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ws_.auto_fragment(false);  // one message, one frame
    ws_.binary(true);
    // A descriptor of our own for Close: shutting the socket down through it
    // is safe from any thread even after Beast has closed its descriptor.
    control_fd_ = ::fcntl(tcp.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  }
  ~BeastMessageStream() override {
    if (control_fd_ >= 0) ::close(control_fd_);
  }

  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }

  void SetReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void AsyncRead(ReadHandler done) override {
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](
                                boost::system::error_code ec, std::size_t) {
      if (ec) {
        done(base::FailText("websocket read: " + ec.message()));
        return;
      }
      auto data = self->buffer_.cdata();
      done(std::string_view(static_cast<const char*>(data.data()), data.size()));
    });
  }

  void AsyncWrite(std::string_view payload, WriteHandler done) override {
    ws_.async_write(boost::asio::const_buffer(payload.data(), payload.size()),
                    [self = this->shared_from_this(), done = std::move(done)](
                        boost::system::error_code ec, std::size_t) {
                      if (ec) {
                        done(base::FailText("websocket write: " + ec.message()));
                        return;
                      }
                      done(base::Result<>{});
                    });
  }

  void Close() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (closed_) return;
    closed_ = true;
    if (control_fd_ >= 0) ::shutdown(control_fd_, SHUT_RDWR);
  }

 private:
  WsStream ws_;
  boost::beast::flat_buffer buffer_;
  std::mutex mu_;
  bool closed_ = false;
  int control_fd_ = -1;
};

// The interface server's plain local WebSocket, and the Direct listener's.
using PlainWebSocket = httpserver::PlainWebSocket;
using TlsWebSocket = httpserver::TlsWebSocket;
extern template class BeastMessageStream<PlainWebSocket>;
extern template class BeastMessageStream<TlsWebSocket>;

template <class WsStream>
std::shared_ptr<MessageStream> WrapWebSocket(WsStream ws) {
  return std::make_shared<BeastMessageStream<WsStream>>(std::move(ws));
}

}  // namespace orv::tunnel
