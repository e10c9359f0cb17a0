#include "internal/runtime/terminals.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/thread.h"
#include "internal/base/timers.h"
#include "internal/pty/session.h"
#include "internal/runtime/runtime.h"
#include "pkg/orvproto/errors.h"

namespace orv::runtime {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct PTYOpened {
  std::string id;
};
void WriteJson(base::JsonWriter& w, const PTYOpened& o) { w.BeginObject().Field("id", o.id).EndObject(); }

struct PTYData {
  std::string data;  // raw bytes; written as Base64
  uint64_t dropped = 0;
};
void WriteJson(base::JsonWriter& w, const PTYData& d) {
  w.BeginObject().Key("data").Base64(d.data).Key("dropped").Uint(d.dropped).EndObject();
}
std::size_t JsonSizeHint(const PTYData& d) { return base::Base64StdLen(d.data.size()) + 40; }

struct PTYOk {};
void WriteJson(base::JsonWriter& w, const PTYOk&) { w.BeginObject().Field("ok", true).EndObject(); }

bool RemoteOwner(const std::string& owner) { return !owner.empty() && owner != auth::kLocalDeviceID; }

std::string LiveKey(const std::string& id) { return "pty:" + id; }

// The cursor of a caller: each WebSocket connection of the local interface
// has its own, other local callers share "local", a device reads with its id.
std::string ReaderKey(const auth::Caller& caller) {
  if (!caller.Local) return caller.DeviceID;
  if (caller.ConnectionID.empty()) return std::string(auth::kLocalDeviceID);
  return std::string(auth::kLocalDeviceID) + ":" + caller.ConnectionID;
}

int IntOr0(const base::Result<std::optional<int64_t>>& v) {
  if (!v || !v->has_value()) return 0;
  int64_t n = **v;
  // Out-of-range sizes stay out of range.
  if (n < -1 || n > 1 << 20) return -1;
  return static_cast<int>(n);
}

}  // namespace

struct TerminalTable::Entry {
  std::shared_ptr<pty::Session> sess;
  std::string owner;
  // Shared with the session's end callback, which must never own the
  // session (its last owner would join the thread it runs on).
  std::shared_ptr<std::atomic<bool>> reap_stopped = std::make_shared<std::atomic<bool>>(false);
};

// Closes terminals whose command ended a grace time ago, on the process's
// timers (the close of a terminal whose command has ended is quick). When
// the system has no timer thread to give, the terminal stays due and the
// next timer armed tries again (an ended terminal holds no running command).
struct TerminalTable::Reaper : std::enable_shared_from_this<Reaper> {
  std::function<void(const std::string&)> close;
  std::chrono::milliseconds grace = kDefaultReapGrace;
  std::mutex mu;  // guards the fields below; never held across a timer call
  std::condition_variable idle;  // firing became false
  bool stop = false;
  bool firing = false;  // a close runs on the timer thread
  std::map<std::string, base::Timers::Id> due;

  void Schedule(const std::string& id) {
    base::Timers::Id old = 0;
    {
      std::lock_guard lk(mu);
      if (stop) return;
      if (auto it = due.find(id); it != due.end()) old = it->second;
      std::weak_ptr<Reaper> weak = weak_from_this();
      due[id] = base::Timers::Shared().At(SteadyClock::now() + grace, [weak, id] {
        if (auto r = weak.lock()) r->Fire(id);
      });
    }
    if (old != 0) base::Timers::Shared().Cancel(old);
  }
  // On the timer thread; Stop waits while a close runs here.
  void Fire(const std::string& id) {
    {
      std::lock_guard lk(mu);
      if (stop || !due.contains(id)) return;
      firing = true;
    }
    close(id);
    {
      std::lock_guard lk(mu);
      firing = false;
      due.erase(id);
    }
    idle.notify_all();
  }
  void Cancel(const std::string& id) {
    base::Timers::Id timer = 0;
    {
      std::lock_guard lk(mu);
      auto it = due.find(id);
      if (it == due.end()) return;
      timer = it->second;
      due.erase(it);
    }
    base::Timers::Shared().Cancel(timer);
  }
  // No close runs after Stop returns. Never called on the timer thread.
  void Stop() {
    std::map<std::string, base::Timers::Id> armed;
    {
      std::unique_lock lk(mu);
      stop = true;
      armed.swap(due);
      idle.wait(lk, [&] { return !firing; });
    }
    for (const auto& [id, timer] : armed) base::Timers::Shared().Cancel(timer);
  }
};

TerminalTable::TerminalTable(std::function<auth::Live&()> live)
    : live_(std::move(live)), reaper_(std::make_shared<Reaper>()) {
  // A terminal already closed (by its owner) is the goal state.
  reaper_->close = [this](const std::string& id) { (void)ClosePTY(id); };
}

TerminalTable::~TerminalTable() { Shutdown(); }

void TerminalTable::SetLimits(int max, std::chrono::milliseconds grace) {
  max_ = max > 0 ? max : kDefaultMax;
  std::lock_guard lk(reaper_->mu);
  reaper_->grace = grace.count() > 0 ? grace : kDefaultReapGrace;
}

std::size_t TerminalTable::Count() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

namespace {

// The params of a method on one open terminal, with its id read first.
struct Target {
  boost::json::object p;
  std::string id;
};

base::Result<Target> ReadTarget(std::string_view params) {
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(id, base::GetString(p, "id"));
  return Target{std::move(p), id.value_or("")};
}

}  // namespace

std::span<const TerminalTable::Method> TerminalTable::Methods() {
  static constexpr std::array<Method, 5> kRows{{
      {{"pty.open", "pty"}, &TerminalTable::Open},
      {{"pty.data", "pty"}, &TerminalTable::Data},
      {{"pty.resize", "pty"}, &TerminalTable::ResizeOne},
      {{"pty.signal", "pty"}, &TerminalTable::SignalOne},
      {{"pty.close", "pty"}, &TerminalTable::CloseOne},
  }};
  return kRows;
}

base::Result<orvproto::Value> TerminalTable::Handle(
    const base::Context& ctx, const auth::Caller& caller, std::string_view method, std::string_view params,
    const std::function<base::Result<std::string>()>& root) {
  const Method* row = orvproto::FindRow(Methods(), method);
  if (row == nullptr) return base::Fail(kUnknownMethod);
  return (this->*row->handler)(ctx, caller, params, root);
}

base::Result<orvproto::Value> TerminalTable::Data(const base::Context&, const auth::Caller& caller,
                                                  std::string_view params, const RootFunc&) {
  ORV_TRY(t, ReadTarget(params));
  ORV_TRY(data, base::GetString(t.p, "data"));
  ORV_TRY(readonly, base::GetBool(t.p, "readonly"));
  ORV_TRY(e, ForCaller(t.id, caller));
  const std::string text = data.value_or("");
  if (!text.empty()) {
    if (readonly.value_or(false)) return base::Fail(kPTYReadOnly);
    ORV_TRY(bytes, base::DecodeBase64Std(text));
    ORV_RETURN_IF_ERROR(e->sess->Write(bytes));
  }
  PTYData out;
  out.data = e->sess->ReadCursor(ReaderKey(caller), caller.Local ? 0 : kRemotePTYDataMax);
  out.dropped = e->sess->Dropped();
  return orvproto::Value(std::move(out));
}

base::Result<orvproto::Value> TerminalTable::ResizeOne(const base::Context&, const auth::Caller& caller,
                                                       std::string_view params, const RootFunc&) {
  ORV_TRY(t, ReadTarget(params));
  auto cols = base::GetInt(t.p, "cols");
  if (!cols) return base::Fail(cols.error());
  auto rows = base::GetInt(t.p, "rows");
  if (!rows) return base::Fail(rows.error());
  ORV_TRY(e, ForCaller(t.id, caller));
  ORV_RETURN_IF_ERROR(e->sess->Resize(IntOr0(cols), IntOr0(rows)));
  return orvproto::Value(PTYOk{});
}

base::Result<orvproto::Value> TerminalTable::SignalOne(const base::Context&, const auth::Caller& caller,
                                                       std::string_view params, const RootFunc&) {
  ORV_TRY(t, ReadTarget(params));
  ORV_TRY(sig, base::GetString(t.p, "signal"));
  ORV_TRY(e, ForCaller(t.id, caller));
  ORV_RETURN_IF_ERROR(e->sess->Signal(sig.value_or("")));
  return orvproto::Value(PTYOk{});
}

base::Result<orvproto::Value> TerminalTable::CloseOne(const base::Context&, const auth::Caller& caller,
                                                      std::string_view params, const RootFunc&) {
  ORV_TRY(t, ReadTarget(params));
  ORV_TRY(e, ForCaller(t.id, caller));
  ORV_RETURN_IF_ERROR(ClosePTY(t.id));
  return orvproto::Value(PTYOk{});
}

base::Result<orvproto::Value> TerminalTable::Open(
    const base::Context& ctx, const auth::Caller& caller, std::string_view params,
    const std::function<base::Result<std::string>()>& root) {
  // 1. The workspace root, before anything else.
  ORV_TRY(dir_root, root());
  // 2. The parameters.
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(dir, base::GetString(p, "dir"));
  ORV_TRY(argv, base::GetStringList(p, "argv"));
  auto cols = base::GetInt(p, "cols");
  if (!cols) return base::Fail(cols.error());
  auto rows = base::GetInt(p, "rows");
  if (!rows) return base::Fail(rows.error());
  ORV_TRY(human, base::GetBool(p, "human_takeover"));
  // 3. The limit, first look.
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(kClosed);
    if (static_cast<int>(table_.size()) >= max_) return base::Fail(kTooManyPTYs);
  }
  // 4. The terminal.
  ORV_TRY(sess, pty::Session::Open(dir_root, dir.value_or(""), argv.value_or(std::vector<std::string>{}),
                                 IntOr0(cols), IntOr0(rows), human.value_or(false)));
  // 5-6. Its id (128 random bits) and entry.
  const std::string id = base::Hex(base::RandomBytes(16));
  auto e = std::make_shared<Entry>();
  e->sess = sess;
  e->owner = caller.DeviceID;
  // 7. The limit again, then the insert.
  base::Error refusal(kTooManyPTYs);
  bool inserted = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      refusal = base::Error(kClosed);
    } else if (static_cast<int>(table_.size()) < max_) {
      table_.emplace(id, e);
      inserted = true;
    }
  }
  if (!inserted) {
    (void)e->sess->Close();
    return base::Fail(refusal);
  }
  // 8. A device's terminal joins its live set; revoking the device closes
  // it (at once when the device was revoked meanwhile).
  if (!caller.Local && !caller.DeviceID.empty()) {
    // Revocation: a terminal already closed is the goal state.
    live_().Register(caller.DeviceID, LiveKey(id), [this, id] { (void)ClosePTY(id); });
    bool still_open = false;
    {
      std::lock_guard lk(mu_);
      still_open = table_.contains(id);
    }
    // Closed (by a stop or shutdown) before the registration: no closer may
    // stay behind.
    if (!still_open) live_().Unregister(caller.DeviceID, LiveKey(id));
  }
  // 9. The reaper, once the command ends.
  std::shared_ptr<Reaper> reaper = reaper_;
  e->sess->OnDone([stopped = e->reap_stopped, reaper, id] {
    if (!stopped->load()) reaper->Schedule(id);
  });
  // 10. A client that gave up while the terminal started never learns its
  // id: the terminal goes again rather than holding its descriptors.
  if (ctx.Done()) {
    (void)ClosePTY(id);
    return base::Fail(base::ContextError(ctx));
  }
  return orvproto::Value(PTYOpened{id});
}

base::Result<std::shared_ptr<TerminalTable::Entry>> TerminalTable::ForCaller(
    const std::string& id, const auth::Caller& caller) const {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return base::Fail(kPTYNotFound);
    e = it->second;
  }
  if (!caller.Local && !e->owner.empty() &&
      (e->owner == auth::kLocalDeviceID || e->owner != caller.DeviceID)) {
    return base::Fail(orvproto::kPermissionDenied);
  }
  return e;
}

bool TerminalTable::Finish(const std::string& id, const std::shared_ptr<Entry>& e) {
  e->reap_stopped->store(true);
  reaper_->Cancel(id);
  if (RemoteOwner(e->owner)) live_().Unregister(e->owner, LiveKey(id));
  (void)e->sess->Close();
  return e->sess->Done();
}

base::Result<> TerminalTable::ClosePTY(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return base::Fail(kPTYNotFound);
    e = std::move(it->second);
    table_.erase(it);
  }
  Finish(id, e);
  return {};
}

TerminalTable::CloseReport TerminalTable::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(table_);
  }
  CloseReport report;
  report.taken = static_cast<int>(taken.size());
  if (taken.empty()) return report;
  // Each close may wait up to about 2 s: all at once where threads can be
  // had. A close that gets no thread waits for the caller, which closes it
  // after starting the others, so a stop under a thread limit still closes
  // every terminal.
  struct Job {
    const std::string* id;
    const std::shared_ptr<Entry>* e;
    std::thread thread;
    std::atomic<bool> closed{false};
  };
  std::vector<Job> jobs(taken.size());
  std::size_t i = 0;
  for (auto& [id, e] : taken) {
    Job& j = jobs[i++];
    j.id = &id;
    j.e = &e;
    auto started = base::StartThread("terminal closer", [this, &j] { j.closed.store(Finish(*j.id, *j.e)); });
    if (started) j.thread = std::move(*started);
  }
  for (Job& j : jobs) {
    if (!j.thread.joinable()) j.closed.store(Finish(*j.id, *j.e));
  }
  for (Job& j : jobs) {
    if (j.thread.joinable()) j.thread.join();
    if (!j.closed.load()) report.unclosed.push_back(*j.id);
  }
  return report;
}

void TerminalTable::Shutdown() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  CloseAll();
  reaper_->Stop();
}

}  // namespace orv::runtime
