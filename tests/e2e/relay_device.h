// A device as the end-to-end tests play it behind `orv relay serve`: it
// registers at the relay with its own key, runs the end-to-end handshake
// with the node through the relay and exchanges sealed JSON-RPC messages
// with it. Everything it sends is paced within the relay's budget for one
// party, so the relay never drops one of its envelopes without a word.
//
// Threads: one reader thread per device moves what the relay delivers into
// a queue; every other method belongs to the one test thread that drives
// the device.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/transport/relay_client.h"
#include "pkg/orvproto/pairuri.h"
#include "rigwell/mesh/mesh.h"

namespace orv::e2e {

// The relay's limits as a sender must keep to them. The relay forwards
// `burst` envelopes at once, then one per `every`, on its own clock and
// counting whole periods only (a part period is lost when it adds tokens);
// a sender that spent exactly that could still be refused when its frames'
// arrival times vary, so the pacer keeps a few tokens in reserve and takes
// a longer period. The relay also holds at most 8 frames for each
// receiver, its answer to each envelope of the sender's own among them,
// and skips a receiver whose queue is full: so even with tokens to spare
// the sender leaves `spacing` between two envelopes rather than filling
// its own queue and those of the other members of its room at once. Take
// waits, it never refuses.
class RelayPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kReserve = 4;

  explicit RelayPacer(int burst = 32, std::chrono::milliseconds every = std::chrono::seconds(1),
                      std::chrono::milliseconds spacing = std::chrono::milliseconds(25))
      : capacity_(std::max(1, burst - kReserve)),
        tokens_(capacity_),
        period_(every * 5 / 4),
        spacing_(spacing),
        last_(Clock::now()) {}

  // Waits until one more envelope fits the budget and takes it; the time
  // waited beyond the spacing.
  Clock::duration Take() {
    if (sent_ != Clock::time_point{}) std::this_thread::sleep_until(sent_ + spacing_);
    const auto start = Clock::now();
    Refill();
    if (tokens_ < 1) {
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(period_ * (1 - tokens_)));
      Refill();
    }
    tokens_ -= 1;
    sent_ = Clock::now();
    return sent_ - start;
  }

 private:
  void Refill() {
    const auto now = Clock::now();
    tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_) / period_);
    last_ = now;
  }

  double capacity_;
  double tokens_;
  std::chrono::duration<double> period_;
  Clock::duration spacing_;
  Clock::time_point last_;
  Clock::time_point sent_{};
};

class RelayDevice {
 public:
  using Clock = std::chrono::steady_clock;

  RelayDevice() {
    id_.Private = base::Ed25519Generate().value();
    id_.Public = id_.Private.substr(32);
    hex_ = base::Hex(id_.Public);
  }
  ~RelayDevice() {
    client_.Close();
    if (reader_.joinable()) reader_.join();
  }
  RelayDevice(const RelayDevice&) = delete;
  RelayDevice& operator=(const RelayDevice&) = delete;

  const std::string& hex() const { return hex_; }
  const std::string& pub() const { return id_.Public; }
  // Time spent waiting for the relay's budget so far.
  Clock::duration paced() const { return paced_; }
  // Sealed messages of the node this device could not open (those the
  // node sealed for the other devices of the room, which the relay copies
  // to every member).
  int unopened() const { return unopened_; }

  // The pair.redeem params for redeeming uri: the device signs the node
  // key, the offer's nonce and its permissions as they appear in the offer.
  std::string RedeemParams(const std::string& uri) const {
    auto offer = orvproto::ParsePairURI(uri).value();
    std::string perms;
    for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
    const std::string sig =
        base::Ed25519Sign(id_.Private,
                          auth::PairRedeemMessage(offer.PubKey, base::DecodeBase64URL(offer.Nonce).value(), perms))
            .value();
    boost::json::object params{
        {"uri", uri}, {"public_key", base::Base64Std(id_.Public)}, {"signature", base::Base64URL(sig)}};
    return boost::json::serialize(params);
  }

  // Registers at the relay; the node is the party whose public key is
  // node_pub (from a verified pairing offer).
  ::testing::AssertionResult Connect(const std::string& url, const std::string& node_pub) {
    node_pub_ = node_pub;
    node_hex_ = base::Hex(node_pub);
    client_.URL = url;
    client_.Public = id_.Public;
    client_.Private = id_.Private;
    auto r = client_.Connect(base::Context::Background().WithTimeout(std::chrono::seconds(20)), 3);
    if (!r) return ::testing::AssertionFailure() << "relay connect: " << r.error().message();
    reader_ = std::thread([this] {
      for (;;) {
        auto m = client_.Recv(base::Context::Background());
        if (!m) return;
        {
          std::lock_guard hold(mu_);
          raw_.push_back(std::move(*m));
        }
        cv_.notify_one();
      }
    });
    return ::testing::AssertionSuccess();
  }

  // The handshake with the node: this device's offer, the node's offer
  // (for this device: one for another member of the room does not verify),
  // this device's accept and the node's accept. A session held before is
  // kept to open late answers sealed with it.
  ::testing::AssertionResult Handshake(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    auto offer = id_.Offer(node_pub_);
    if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().message();
    if (!SendHello(offer->hello, "offer")) return ::testing::AssertionFailure() << "send offer";
    std::optional<rigwell::mesh::Hello> accept;
    while (!accept) {
      auto h = NextHello("offer", deadline);
      if (!h) return ::testing::AssertionFailure() << "no offer from the node";
      if (auto a = id_.Accept(node_pub_, offer->key, *h)) accept = std::move(*a);
    }
    if (!SendHello(*accept, "accept")) return ::testing::AssertionFailure() << "send accept";
    for (;;) {
      auto h = NextHello("accept", deadline);
      if (!h) return ::testing::AssertionFailure() << "no accept from the node";
      if (auto s = id_.Complete(node_pub_, offer->key, *h)) {
        if (session_) previous_ = session_;
        session_ = *s;
        return ::testing::AssertionSuccess();
      }
    }
  }

  // Seals and sends one request (params: JSON text); its id.
  int64_t Send(std::string_view method, std::string_view params = "{}") {
    const int64_t id = next_id_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            std::string(method) + R"(","params":)" + std::string(params) + "}";
    auto env = rigwell::mesh::Seal(session_, req);
    EXPECT_TRUE(env) << "seal";
    if (!env) return id;
    paced_ += pacer_.Take();
    auto sent = client_.SendEnvelope(node_hex_, *env);
    EXPECT_TRUE(sent) << method << ": " << (sent ? "" : sent.error().message());
    return id;
  }

  // The answer to request id, waiting until deadline; null when none came.
  // Notifications that arrive meanwhile are kept for TakeNotes.
  boost::json::value Answer(int64_t id, Clock::time_point deadline) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        boost::json::value v = std::move(it->second);
        answers_.erase(it);
        return v;
      }
      if (!Pump(deadline)) return nullptr;
    }
  }
  boost::json::value Call(std::string_view method, std::string_view params = "{}",
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const int64_t id = Send(method, params);
    return Answer(id, Clock::now() + limit);
  }

  // Reads what has arrived until deadline or until one message was taken
  // in (true).
  bool Pump(Clock::time_point deadline) {
    relaywire::Message m;
    {
      std::unique_lock hold(mu_);
      if (!cv_.wait_until(hold, deadline, [&] { return !raw_.empty(); })) return false;
      m = std::move(raw_.front());
      raw_.pop_front();
    }
    Take(m);
    return true;
  }

  // The node's notifications opened so far, oldest first.
  std::deque<boost::json::value> TakeNotes() { return std::exchange(notes_, {}); }
  // Answers opened with a session replaced by a later handshake.
  const std::vector<std::string>& late() const { return late_; }

 private:
  bool SendHello(const rigwell::mesh::Hello& h, std::string_view role) {
    relaywire::Message m;
    m.To = node_hex_;
    m.Hello = rigwell::mesh::EncodeHello(h);
    m.Role = std::string(role);
    paced_ += pacer_.Take();
    return client_.Send(m).has_value();
  }

  std::optional<rigwell::mesh::Hello> NextHello(std::string_view role, Clock::time_point deadline) {
    for (;;) {
      for (auto it = hellos_.begin(); it != hellos_.end(); ++it) {
        if (it->first != role) continue;
        rigwell::mesh::Hello h = it->second;
        hellos_.erase(it);
        return h;
      }
      if (!Pump(deadline)) return std::nullopt;
    }
  }

  // Files one delivered message: hellos of the node by role, sealed
  // messages it opens as answers (by id) or notifications. Other members'
  // messages are not for this device.
  void Take(const relaywire::Message& m) {
    if (m.From != node_hex_) return;
    if (!m.Hello.empty()) {
      if (auto h = rigwell::mesh::DecodeHello(m.Hello)) hellos_.emplace_back(m.Role, std::move(*h));
      return;
    }
    auto nonce = base::DecodeBase64URL(m.Nonce);
    auto ct = base::DecodeBase64URL(m.CT);
    if (!nonce || !ct) return;
    const rigwell::mesh::Envelope env{*nonce, *ct};
    auto plain = rigwell::mesh::Open(session_, env);
    if (!plain) {
      if (previous_) {
        if (auto old = rigwell::mesh::Open(previous_, env)) {
          late_.push_back(*old);
          return;
        }
      }
      ++unopened_;
      return;
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*plain, ec);
    EXPECT_FALSE(ec) << *plain;
    if (ec || !v.is_object()) return;
    const auto* id = v.as_object().if_contains("id");
    if (id != nullptr && id->is_int64()) {
      answers_[id->as_int64()] = std::move(v);
    } else if (id != nullptr) {
      ADD_FAILURE() << "an answer to no request of this device: " << *plain;
    } else {
      notes_.push_back(std::move(v));
    }
  }

  rigwell::mesh::Identity id_;
  std::string hex_;
  std::string node_pub_, node_hex_;
  transport::Client client_;
  RelayPacer pacer_;
  Clock::duration paced_{};
  std::shared_ptr<rigwell::mesh::Session> session_, previous_;
  int64_t next_id_ = 1;

  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<relaywire::Message> raw_;  // under mu_

  std::vector<std::pair<std::string, rigwell::mesh::Hello>> hellos_;
  std::map<int64_t, boost::json::value> answers_;
  std::deque<boost::json::value> notes_;
  std::vector<std::string> late_;
  int unopened_ = 0;
};

}  // namespace orv::e2e
