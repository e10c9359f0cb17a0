// The node's side of the relay channel while serve runs: one pump per relay
// client reads what the relay delivers, answers end-to-end handshakes of
// paired devices, opens their sealed requests, runs them through the
// runtime's dispatcher with the permissions each device was granted at
// pairing (never as a local caller) and sends the sealed answers back. Event
// subscriptions a device makes here are delivered to it sealed.
//
// Sessions are kept per (relay session id, sender) slot, so one device's
// handshake never replaces another's session when the relay names senders.
// Every established session is filed in the pairing store's live set under
// its device, so revoking the device closes it at once.
//
// A key the store does not know may complete a handshake into a
// pairing-only slot, which answers nothing but pair.redeem for that same
// key; a handful of those may wait at once (the oldest goes first).
//
// Threads: the pump is one thread ("relay-pump"); requests run on a small
// worker pool, one at a time per slot in arrival order, so a slow request
// delays only its own device. Answers and events of one slot are sealed and
// sent in one critical section, so their counters reach the device in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/cancel.h"

namespace orv::runtime {
class Runtime;
}
namespace orv::transport {
class Client;
}

namespace orv::cli {

struct RelayResponderOptions {
  std::size_t workers = 4;
  // Unknown-key handshakes (pending or waiting for pair.redeem) held at once.
  std::size_t max_pairing_slots = 8;
  // Requests and events waiting per slot; past it a request is refused and
  // an event dropped.
  std::size_t max_queued = 64;
  // Event subscriptions one slot may hold.
  std::size_t max_subscriptions = 16;
};

// The text sealed in place of an answer the relay would not carry.
inline constexpr std::string_view kReplyTooLarge = "relay: reply too large for the relay";

class RelayResponder {
 public:
  RelayResponder(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<transport::Client> client,
                 RelayResponderOptions opts = {});
  ~RelayResponder();  // Stop
  RelayResponder(const RelayResponder&) = delete;
  RelayResponder& operator=(const RelayResponder&) = delete;

  // Starts the pump thread.
  void Start();
  // Tells a waiting pump that the client holds a new relay session (after a
  // reconnect); the sessions of the old one were dropped when it ended.
  void Reconnected();
  // Ends the pump, drops every slot (closing and unregistering its session,
  // cancelling its requests and subscriptions) and waits for the workers to
  // let go. The client is not closed here.
  void Stop();

  // Slots holding an established session (tests).
  std::size_t Sessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::cli
