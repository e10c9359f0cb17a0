#include "internal/sidecar/redeem_limit.h"

#include <boost/asio/ip/address.hpp>

namespace orv::sidecar {

RedeemLimiter::RedeemLimiter(Options opts) : opts_(std::move(opts)) {
  if (opts_.per_window < 1) opts_.per_window = 1;
  if (opts_.max_sources < 1) opts_.max_sources = 1;
}

std::string RedeemLimiter::SourceKey(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool RedeemLimiter::Allow(std::string_view address) {
  const auto now = opts_.now ? opts_.now() : Clock::now();
  std::string key = SourceKey(address);
  std::lock_guard hold(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    if (by_key_.size() >= opts_.max_sources) {
      by_key_.erase(recent_.back().key);
      recent_.pop_back();
    }
    recent_.push_front(Entry{key, now, 0});
    it = by_key_.emplace(std::move(key), recent_.begin()).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second);
  }
  Entry& e = *it->second;
  if (now - e.start >= opts_.window) {
    e.start = now;
    e.count = 0;
  }
  if (e.count >= opts_.per_window) return false;
  ++e.count;
  return true;
}

std::size_t RedeemLimiter::Sources() const {
  std::lock_guard hold(mu_);
  return by_key_.size();
}

}  // namespace orv::sidecar
