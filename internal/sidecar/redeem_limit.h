// The throttle of pair.redeem before authentication on the Direct listener:
// each attempt costs two signature checks (and a save when it succeeds), so
// a source gets a few attempts a minute.
//
// A source is an IPv4 address or an IPv6 /64 (what one subscriber usually
// holds), so throwaway addresses of one network share one count. The table
// holds a bounded number of sources; when it is full the source seen least
// recently makes room, so however many others are throttled, a new source
// always gets its attempts. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::sidecar {

class RedeemLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int per_window = 10;
    std::chrono::seconds window{60};
    std::size_t max_sources = 4096;
    std::function<Clock::time_point()> now;  // empty: the steady clock
  };

  RedeemLimiter() : RedeemLimiter(Options{}) {}
  explicit RedeemLimiter(Options opts);

  // Counts one attempt from the peer address (text form, IPv4 or IPv6);
  // false when the source has used its attempts in the current window.
  bool Allow(std::string_view address);
  std::size_t Sources() const;

  // The key an address counts under: the IPv4 address (an IPv4-mapped IPv6
  // address included), the first 64 bits of an IPv6 address, or the text
  // itself when it parses as neither.
  static std::string SourceKey(std::string_view address);

 private:
  struct Entry {
    std::string key;
    Clock::time_point start;
    int count = 0;
  };
  Options opts_;
  mutable std::mutex mu_;
  std::list<Entry> recent_;  // most recently seen first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

}  // namespace orv::sidecar
