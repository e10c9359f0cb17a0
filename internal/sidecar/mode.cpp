// The transport mode word, and the Direct listener it opens and closes.
#include "internal/sidecar/internal.h"

namespace orv::sidecar {

namespace {

bool IsModeWord(std::string_view w) {
  return w == orvproto::TransportLocalOnly || w == orvproto::TransportDirect || w == orvproto::TransportRelay ||
         w == orvproto::TransportAuto;
}

}  // namespace

base::Result<> Sidecar::Impl::SetMode(std::string_view word) {
  if (!IsModeWord(word)) {
    return base::Fail(base::Error(kUnknownMode).WithText("sidecar: unknown mode " + base::Quote(word)));
  }
  std::lock_guard serial(mode_mu);
  if (closed) return base::Fail(kClosed);
  const bool wants_ext = word == orvproto::TransportDirect || word == orvproto::TransportAuto;
  bool has_ext;
  {
    std::lock_guard hold(mu);
    has_ext = ext != nullptr;
  }
  if (wants_ext && !has_ext) {
    // Checked before the applier runs, so an impossible direct mode
    // changes nothing anywhere.
    if (node_pub.size() != 32 || node_priv.size() != 64) return base::Fail(kNoTLSIdentity);
    if (!external) return base::Fail(kDirectUnavailable);
  }
  if (modes) {
    if (auto applied = modes->Apply(base::Context::Background(), word); !applied) return applied;
  }
  if (wants_ext) {
    if (!has_ext) {
      // The Direct listener's requests go through this server's endpoint:
      // its lanes, its dispatch, its event source.
      const auto& ep = requests->impl();
      auto host = std::make_shared<DirectHost>();
      host->core = ep->core;
      host->pool = ep->pool;
      host->requests = ep;
      host->env = ep->env;
      host->events = ep->events;
      host->auth = auth;
      host->tunnels = tunnels;
      host->root = root;
      host->origins = origins;
      auto opened = external(ExternalOptions{ext_addr, node_pub, node_priv, std::move(host)});
      if (!opened) return base::Fail(opened.error());
      std::lock_guard hold(mu);
      ext = std::move(*opened);
      mode = std::string(word);
    } else {
      std::lock_guard hold(mu);
      mode = std::string(word);
    }
    return {};
  }
  std::unique_ptr<ExternalListener> old;
  {
    std::lock_guard hold(mu);
    old = std::move(ext);
    mode = std::string(word);
  }
  if (old) old->Shutdown(kCloseLimit);
  return {};
}

}  // namespace orv::sidecar
