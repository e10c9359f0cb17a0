// The node's side of the relay channel while serve runs: it takes what the
// relay client delivers, answers end-to-end handshakes of paired devices,
// opens their sealed requests and hands them to the node's request endpoint
// (the one of the local interface) as callers with the permissions each
// device was granted at pairing (never as local callers), and seals the
// answers and the events of their subscriptions back. What it keeps of its
// own is the relay's: envelopes, the reply bytes of this channel (id as
// sent, error code -32000 with a scrubbed text), the relay's sending budget
// and the notes of events that budget drops.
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
// Threads: none of its own. Messages arrive on the relay session's strand of
// the node's I/O loop; requests run on the endpoint's lanes, one at a time
// per slot in arrival order, so a slow request delays only its own device;
// the per-caller limits (waiting requests, subscriptions, outbox) are the
// endpoint's. A pacer on a strand of the same loop seals and queues every
// answer and event within the relay's budget, so the sealing counters of a
// slot reach its device in order; no thread waits for a socket or a reply.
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
namespace orv::sidecar {
class Endpoint;
}

namespace orv::cli {

struct RelayResponderOptions {
  // Unknown-key handshakes (pending or waiting for pair.redeem) held at once.
  std::size_t max_pairing_slots = 8;
  // How long such a slot is kept from newcomers; past it a newer stranger
  // may take its place.
  std::chrono::milliseconds pairing_slot_life{60000};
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
  // Takes the client's deliveries (sets its OnMessage: make it before the
  // client connects); seals and paces on the endpoint's loop.
  RelayResponder(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<transport::Client> client,
                 std::shared_ptr<sidecar::Endpoint> endpoint, RelayResponderOptions opts = {});
  ~RelayResponder();  // Stop
  RelayResponder(const RelayResponder&) = delete;
  RelayResponder& operator=(const RelayResponder&) = delete;

  // Starts answering what the client delivers.
  void Start();
  // The client holds a new relay session (after a reconnect): the device
  // sessions of the old one are dropped.
  void Reconnected();
  // Stops answering, drops every slot (closing and unregistering its
  // session, cancelling its requests and subscriptions) and what waits for
  // the budget. The client is not closed here.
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
