// Opening and closing the runtime's resources, the transport view and the
// event subscriptions.
#include "internal/runtime/runtime.h"

#include <filesystem>
#include <utility>

#include "internal/accounts/service.h"
#include "internal/nodestore/nodestore.h"
#include "internal/tunnel/tunnel.h"

namespace orv::runtime {

std::string TransportView::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void TransportView::SetMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

base::Result<std::shared_ptr<Runtime>> Runtime::Open(const std::string& home, OpenOptions opts) {
  // Every method reaches its own handler, or the node does not start.
  ORV_RETURN_IF_ERROR(CheckMethodTable(MethodTable()));
  std::shared_ptr<Runtime> rt(new Runtime());
  Runtime* raw = rt.get();
  rt->terms_ = std::make_unique<TerminalTable>([raw]() -> auth::Live& { return raw->LiveSet(); });

  // 1. The node home. A missing home is created; a damaged one (config.json
  // without its identity key, or a key whose halves disagree) is refused by
  // Init rather than given a new identity.
  rt->read_only_ = opts.read_only;
  auto layout = config::Load(home);
  if (!layout && !opts.read_only) layout = config::Init(home, {});
  if (!layout) return base::Fail(layout.error());
  rt->layout_ = std::move(*layout);
  const std::string& dir = rt->layout_.Dir;

  // 2. The pairing store.
  {
    ORV_TRY(store, opts.pairing ? opts.pairing(rt->layout_)
                              : auth::Store::Open(dir, rt->layout_.Public, rt->layout_.Private));
    rt->pairing_ = std::move(store);
  }

  // 3. The account service with the configured budgets.
  {
    accounts::Service::Options ao;
    ao.dir = dir;
    ao.daily_max = rt->layout_.Config.DailyBudgetCents;
    ao.run_max = rt->layout_.Config.RunBudgetCents;
    ao.read_only = opts.read_only;
    ORV_TRY(accts, accounts::Service::Open(std::move(ao)));
    rt->accts_ = std::move(accts);
  }

  // 4. The node store (opening it may create or upgrade node.db).
  if (!opts.read_only) {
    ORV_TRY(store, nodestore::Store::Open(dir));
    rt->store_ = std::move(store);
  }

  // 5. The agent engine over the store and the account service.
  // Hub, command factory, line limit, failover count and time-out are the
  // engine's own defaults.
  rt->agent_ = agentrun::NewEngine(rt->store_.get(), rt->accts_.get());
  if (opts.serving && !opts.read_only) rt->agent_->EndInterruptedRuns();

  // 6. The tunnel manager.
  rt->tunn_ = tunnel::NewManager(tunnel::kDefaultMaxTunnels, tunnel::kDefaultIdle,
                                 tunnel::kDefaultAttachTimeout);

  // 7-8. The annotations file and the transport view.
  rt->ann_ = (std::filesystem::path(dir) / "annotations.json").string();
  rt->transport_.SetMode(rt->layout_.Config.Transport);
  return rt;
}

Runtime::~Runtime() { (void)Close(); }  // nothing left to report to

base::Result<> Runtime::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    // 1. Agent runs.
    if (agent_) agent_->Close();
    // 2-3. Terminals: taken out in one step, closed after it; none can be
    // opened from now on.
    if (terms_) terms_->Shutdown();
    // 4. Tunnels.
    if (tunn_) tunn_->CloseAll();
    // 5. The node store; its error is the result.
    if (store_) close_result_ = store_->Close();
  });
  return close_result_;
}

agentrun::SinkSubscription Runtime::SubscribeEvents(std::string_view session_id,
                                                    std::function<void(std::shared_ptr<const std::string>)> sink) {
  if (!sink) return Hub()->Subscribe(session_id, nullptr);
  return Hub()->Subscribe(session_id, [sink = std::move(sink)](const agentrun::Published& p) {
    if (p.json) sink(p.json);  // an event that cannot be encoded is skipped
  });
}

std::shared_ptr<agentrun::EventHub> Runtime::Hub() const { return agent_->Hub(); }

auth::Live& Runtime::LiveSet() { return pairing_->LiveSet(); }

}  // namespace orv::runtime
