// The transport engine: which kind of endpoint (direct listener or relay)
// the node uses under its transport mode and its configured policy, chosen by
// dialling the candidates of that kind at once and keeping the best that
// answered.
//
// Safe for concurrent use: the mode, policy and endpoints sit under one lock
// that is never held while dialling.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "rigwell/mesh/mesh.h"

namespace orv::transport {

inline const base::Sentinel kDialFuncRequired{"transport: dial func required"};
// Select's limit when the engine's Timeout is zero or negative.
inline constexpr std::chrono::seconds kSelectTimeout{2};

// A relay endpoint: class "relay", or an address starting with ws:// or
// wss:// in any letter case.
bool isRelay(const rigwell::mesh::Endpoint& e);
// Preference among direct endpoints: lan 0, vpn 1, public 2, anything else 3.
int rankOf(std::string_view endpoint_class);

class Engine {
 public:
  // mode and policy are engine modes (auto, direct_only, relay_only); the
  // policy is the configured transport and never changes afterwards.
  Engine(rigwell::mesh::TransportMode mode, rigwell::mesh::TransportMode policy,
         std::vector<rigwell::mesh::Endpoint> endpoints, rigwell::mesh::DialFunc dial,
         std::chrono::nanoseconds timeout = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets the mode for an interface word (auto, relay, direct), then
  // Select's error. Never changes the policy.
  [[nodiscard]] base::Result<> Apply(const base::Context& ctx, std::string_view word);
  // Dials the endpoints the effective mode allows, all at once, waits for
  // every dial, and returns the lowest-ranked success (the first finished on
  // a tie), or every dial error one per line.
  [[nodiscard]] base::Result<rigwell::mesh::Endpoint> Select(const base::Context& ctx);

  rigwell::mesh::TransportMode Mode() const;
  // The configured policy: Policy when set, else Mode.
  rigwell::mesh::TransportMode Policy() const;
  // direct_only under that policy; else Mode, Policy, or auto.
  rigwell::mesh::TransportMode EffectiveMode() const;
  std::vector<rigwell::mesh::Endpoint> Endpoints() const;

 private:
  rigwell::mesh::TransportMode PolicyLocked() const;
  rigwell::mesh::TransportMode EffectiveLocked() const;
  [[nodiscard]] base::Result<rigwell::mesh::Endpoint> Probe(const base::Context& ctx,
                                              const std::vector<rigwell::mesh::Endpoint>& eps,
                                              bool direct_only) const;

  mutable std::mutex mu;  // guards mode_, policy_, endpoints_
  rigwell::mesh::TransportMode mode_;
  rigwell::mesh::TransportMode policy_;
  std::vector<rigwell::mesh::Endpoint> endpoints_;
  const rigwell::mesh::DialFunc dial_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace orv::transport
