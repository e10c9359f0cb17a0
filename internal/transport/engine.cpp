/*
 * Picks the endpoint a node should use by dialling candidates and keeping the best that answers.
 * Apply turns an interface word into a stored mode and then runs Select, which copies the mode and
 * endpoints under mu, splits the endpoints into relays and directs, and hands one group at a time
 * to Probe. Probe dials its group in parallel and ranks the successes. Helpers ending in Locked
 * expect mu to be held already, because one thread cannot take a std::mutex twice.
 */
#include "internal/base/thread.h"
#include "internal/transport/engine.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "pkg/orvproto/validate.h"

namespace orv::transport {
namespace mesh = rigwell::mesh;

bool isRelay(const mesh::Endpoint& e) {
  if (e.Class == mesh::kClassRelay) return true;
  const std::string lower = base::AsciiLower(e.Addr.substr(0, 6));
  return lower.starts_with("ws://") || lower.starts_with("wss://");
}

// The match is exact, so LAN in capitals ranks 3.
int rankOf(std::string_view endpoint_class) {
  if (endpoint_class == mesh::kClassLan) return 0;
  if (endpoint_class == mesh::kClassVpn) return 1;
  if (endpoint_class == mesh::kClassPublic) return 2;
  return 3;
}

Engine::Engine(mesh::TransportMode mode, mesh::TransportMode policy,
               std::vector<mesh::Endpoint> endpoints, mesh::DialFunc dial,
               std::chrono::nanoseconds timeout)
    : mode_(std::move(mode)),
      policy_(std::move(policy)),
      endpoints_(std::move(endpoints)),
      dial_(std::move(dial)),
      timeout_(timeout) {}

mesh::TransportMode Engine::PolicyLocked() const { return policy_.empty() ? mode_ : policy_; }

mesh::TransportMode Engine::EffectiveLocked() const {
  // Tested before mode_ so that no stored mode can loosen a direct_only policy. Any other policy
  // gives way to a set mode: policy relay_only with mode auto yields auto.
  if (PolicyLocked() == orvproto::TransportDirectOnly) return std::string(orvproto::TransportDirectOnly);
  if (!mode_.empty()) return mode_;
  if (!policy_.empty()) return policy_;
  return std::string(orvproto::TransportAuto);
}

mesh::TransportMode Engine::Mode() const {
  std::lock_guard hold(mu);
  return mode_;
}

mesh::TransportMode Engine::Policy() const {
  std::lock_guard hold(mu);
  return PolicyLocked();
}

mesh::TransportMode Engine::EffectiveMode() const {
  std::lock_guard hold(mu);
  return EffectiveLocked();
}

std::vector<mesh::Endpoint> Engine::Endpoints() const {
  std::lock_guard hold(mu);
  return endpoints_;
}

base::Result<> Engine::Apply(const base::Context& ctx, std::string_view word) {
  {
    // The inner scope frees mu before Select, which locks it again. A refused or unknown word
    // returns from here with the mode unchanged; once set, the mode stays even if Select then
    // fails.
    std::lock_guard hold(mu);
    const bool direct_policy = PolicyLocked() == orvproto::TransportDirectOnly;
    if (word == orvproto::TransportAuto) {
      mode_ = std::string(direct_policy ? orvproto::TransportDirectOnly : orvproto::TransportAuto);
    } else if (word == orvproto::TransportRelay) {
      if (direct_policy) return base::Fail(mesh::kRelayRefused);
      mode_ = std::string(orvproto::TransportRelayOnly);
    } else if (word == orvproto::TransportDirect) {
      mode_ = std::string(orvproto::TransportDirectOnly);
    } else {
      return base::Fail(base::Error(mesh::kUnknownTransportMode).Wrap(base::Quote(word)));
    }
  }
  auto chosen = Select(ctx);
  if (!chosen) return base::Fail(chosen.error());
  return {};
}

base::Result<mesh::Endpoint> Engine::Select(const base::Context& ctx) {
  if (!dial_) return base::Fail(kDialFuncRequired);
  const auto limit = timeout_.count() > 0 ? timeout_ : std::chrono::nanoseconds(kSelectTimeout);
  // One limit spans both passes in auto: time spent on direct dials is taken from the relay
  // fallback.
  base::Context sel = ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(limit));
  std::vector<mesh::Endpoint> relays, directs;
  mesh::TransportMode eff;
  {
    std::lock_guard hold(mu);
    eff = EffectiveLocked();
    for (const auto& e : endpoints_) {
      if (e.Addr.empty()) continue;
      if (isRelay(e)) {
        relays.push_back(e);
      } else if (mesh::Direct(e.Class)) {
        directs.push_back(e);
      }
    }
  }
  base::Result<mesh::Endpoint> out = base::Fail(mesh::kNoEndpoint);
  if (eff == orvproto::TransportDirectOnly) {
    // With nothing direct to dial, direct_only reports a refused relay rather than kNoEndpoint.
    out = directs.empty() ? base::Result<mesh::Endpoint>(base::Fail(mesh::kRelayRefused))
                          : Probe(sel, directs, true);
  } else if (eff == orvproto::TransportRelayOnly) {
    out = Probe(sel, relays, false);
  } else if (!directs.empty()) {
    // auto: a reachable direct endpoint wins; the relay is the fallback.
    out = Probe(sel, directs, false);
    if (!out && !relays.empty()) out = Probe(sel, relays, false);
  } else {
    out = Probe(sel, relays, false);
  }
  sel.Cancel();
  return out;
}

base::Result<mesh::Endpoint> Engine::Probe(const base::Context& ctx,
                                           const std::vector<mesh::Endpoint>& eps,
                                           bool direct_only) const {
  if (eps.empty()) return base::Fail(mesh::kNoEndpoint);
  struct Outcome {
    std::optional<base::Error> err;
    int finished = -1;  // order of completion among successes
  };
  // Sized once, so each dial can write its own slot by index and errors keep the order of eps.
  std::vector<Outcome> results(eps.size());
  std::mutex m;
  int order = 0;
  // The dials run at once, each on a thread of its own where one can be
  // had; a dial that gets none runs on this thread after the others have
  // started.
  std::vector<std::thread> dials;
  std::vector<std::size_t> here;
  dials.reserve(eps.size());
  auto dial = [&](std::size_t i) {
      base::Result<> r;
      if (direct_only && isRelay(eps[i])) {
        r = base::Fail(mesh::kRelayRefused);
      } else {
        // An exception leaving a thread's function would terminate the process, so it becomes that
        // endpoint's error and the other dials carry on.
        try {
          r = dial_(ctx, eps[i]);
        } catch (const std::exception& e) {
          r = base::FailText(std::string("transport: dial: ") + e.what());
        }
      }
      // Taken only after the dial returns, so dials overlap; it also gives each success its own
      // place in order.
      std::lock_guard hold(m);
      if (r) {
        results[i].finished = order++;
      } else {
        results[i].err = r.error();
      }
  };
  for (std::size_t i = 0; i < eps.size(); ++i) {
    auto started = base::StartThread("transport dial", [&dial, i] { dial(i); });
    if (started) {
      dials.push_back(std::move(*started));
    } else {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) dial(i);
  // The threads use this function's locals by reference, so they must all end before it returns.
  // After the joins, results needs no lock.
  for (auto& t : dials) t.join();
  int best = -1;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (results[i].finished < 0) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const int rb = rankOf(eps[best].Class), ri = rankOf(eps[i].Class);
    // Rank decides before speed: if public finishes 0 and lan finishes 1, lan wins because 0 < 2.
    // Two lan endpoints share a rank, so the earlier finish wins.
    if (ri < rb || (ri == rb && results[i].finished < results[best].finished)) {
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) return eps[best];
  // Every dial failed: one error keeps its identity; several are joined one
  // per line, the first kept as the cause.
  std::optional<base::Error> first;
  std::string joined;
  for (const auto& r : results) {
    if (!r.err) continue;
    if (!first) {
      first = *r.err;
      joined = r.err->message();
    } else {
      joined += "\n" + r.err->message();
    }
  }
  if (!first) return base::Fail(mesh::kNoEndpoint);
  if (joined == first->message()) return base::Fail(*first);
  return base::Fail(first->WithText(std::move(joined)));
}

}  // namespace orv::transport
