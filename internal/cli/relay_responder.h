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
// key, and only while a pairing offer is open. A handful of those may wait
// at once; one is never pushed out by a newer stranger while it is young:
// the newcomer's hello is left unanswered instead (and counted), so a phone
// pairing now is not undone by throwaway keys.
//
// Threads: the pump is one thread ("relay-pump"); requests run on a small
// worker pool, one at a time per slot in arrival order, so a slow request
// delays only its own device. One sender thread ("relay-send") seals and
// sends every answer and event within the relay's budget, so the sealing
// counters of a slot reach its device in order.
//
// A dropped event (past the budget, or too large for a relay frame) is
// reported once the budget allows, by a notification
// "session.events_dropped" with params {"session_id": the event's session
// (also under a subscription to every session), "after_seq": the seq just
// before the first event dropped}: the device reads what it missed with
// session.events and that after_seq.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // How long such a slot is kept from newcomers; past it a newer stranger
  // may take its place.
  std::chrono::milliseconds pairing_slot_life{60000};
  // Requests and events waiting per slot; past it a request is refused and
  // an event dropped.
  std::size_t max_queued = 64;
  // Event subscriptions one slot may hold.
  std::size_t max_subscriptions = 16;
  // The relay forwards a bounded number of envelopes per sender: a burst,
  // then one per period (`orv relay serve` grants a node bound to its own
  // id 256, then one per 10 ms). It also holds at most 8 frames for each
  // receiver and skips a receiver whose queue is full, without a word to
  // either side; every member of a room gets a copy of what the others
  // send. So the node sends at most 4 at once, half a receiver's queue,
  // leaving room for the other members' frames, and then one per period.
  // Answers go before events, and events waiting past max_events_waiting
  // (all slots together) are dropped, the device being told where the gap
  // starts.
  std::size_t send_burst = 4;
  std::chrono::microseconds send_every{10000};
  std::size_t max_events_waiting = 256;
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
  // Unknown-key hellos left unanswered because every pairing slot was taken
  // by a young one, or no pairing offer was open.
  uint64_t PairingRefused() const;
  // Events dropped to stay within the relay's budget.
  uint64_t EventsDropped() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::cli
