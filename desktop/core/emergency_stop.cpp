/*
 * Carries an emergency stop from the caller to the node. dispatch_emergency_stop raises the halt
 * flag, updates the record, emits the event and posts the reason to the worker. The worker's
 * thread takes reasons in order and hands each to notify_node_of_stop, which finds the node's
 * endpoint and sends the RPC; failures there go to the log and to the page. With no thread, or
 * once the worker is stopping, post does this on the caller's thread instead.
 */
#include "desktop/core/emergency_stop.h"

#include <cstdio>

#include "desktop/core/bounded_command.h"
#include "desktop/core/local_rpc.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"

namespace orv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A reason longer than this is cut (on a character boundary): it travels in
// every event and RPC of the stop.
constexpr std::size_t kMaxReasonBytes = 1024;
// Counts characters of the reason, not of the output: an escaped one counts once but prints as
// six, so 256 control characters give 1536 bytes.
constexpr std::size_t kMaxLoggedReasonChars = 256;

void LogLine(const std::string& line) { std::fprintf(stderr, "[orv-desktop] %s\n", line.c_str()); }

// The log line gets the shortened, escaped reason; the event and the returned record carry it
// whole.
EmergencyStopRpcFailure Report(DesktopState& state, const std::string& reason, const std::string& error,
                               std::string_view what) {
  EmergencyStopRpcFailure f = make_emergency_stop_rpc_failure(reason, kEmergencyStopMethod, error);
  LogLine("emergency_stop sidecar " + std::string(what) + " (reason=" + reason_for_log(reason) + "): " + error);
  state.emit(kEmergencyStopErrorEvent, f.ToJson());
  return f;
}

}  // namespace

std::string EmergencyStopRpcFailure::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("reason", reason).Field("method", method).Field("error", error);
  w.Key("timestamp_unix_ms").Uint(timestamp_unix_ms).EndObject();
  return w.str();
}

EmergencyStopRpcFailure make_emergency_stop_rpc_failure(std::string_view reason, std::string_view method,
                                                        std::string_view error) {
  return EmergencyStopRpcFailure{std::string(reason), std::string(method), std::string(error), now_unix_ms()};
}

// A missing, empty or blank reason counts as the operator's button. Trimming comes before the cut,
// so outer blanks use up none of the limit.
std::string stop_reason_from_arg(const std::optional<std::string_view>& reason) {
  const std::string_view trimmed = reason ? base::TrimSpace(*reason) : std::string_view();
  if (trimmed.empty()) return std::string(kReasonOperatorButton);
  return std::string(base::CutUtf8(trimmed, kMaxReasonBytes));
}

std::string reason_for_log(std::string_view reason) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reason.size() && chars < kMaxLoggedReasonChars; ++chars) {
    std::size_t len = 1;
    const char32_t c = base::DecodeRune(reason, i, &len);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(reason.substr(i, len));
    }
    i += len;
  }
  // The loop also ends at the limit when nothing was cut, hence the recount: 256 characters get no
  // dots, 257 do.
  if (chars == kMaxLoggedReasonChars && base::CodePoints(reason) > kMaxLoggedReasonChars) out += "...";
  // The loop copies malformed bytes as they are; they are made valid only here.
  return base::ToValidUtf8(out);
}

EmergencyStopSnapshot dispatch_emergency_stop(DesktopState& state, std::string_view reason) {
  // First, before any lock: every computer-use step on any thread sees it.
  state.emergency_halt->store(true, std::memory_order_seq_cst);
  // With the record's lock poisoned the stop still goes ahead on a made-up snapshot: active, count
  // 1, no time.
  EmergencyStopSnapshot snap;
  if (auto es = state.emergency_state.lock()) {
    snap = (*es)->trigger(reason);
  } else {
    snap.active = true;
    snap.trigger_count = 1;
    snap.last_reason = std::string(reason);
  }
  state.emit(kEmergencyStopEvent, snap.ToJson());
  state.stop_worker().post(std::string(reason));
  return snap;
}

// Returns nullopt both when the RPC succeeded and when there is no node to tell; a value means the
// failure has already been reported.
std::optional<EmergencyStopRpcFailure> notify_node_of_stop(DesktopState& state, const std::string& reason,
                                                           std::chrono::milliseconds wait_for_start) {
  // One deadline for all rounds of the loop, so repeated waits cannot add up beyond
  // wait_for_start.
  const auto deadline = Clock::now() + wait_for_start;
  const auto poisoned = [&] {
    return Report(state, reason, "sidecar state mutex poisoned; emergency_stop RPC could not be dispatched",
                  "lock poisoned");
  };
  std::optional<SidecarEndpoint> endpoint;
  for (;;) {
    // A start or restart under way holds the supervisor for seconds; the
    // stop then goes to the node it brings up.
    const PublishedEndpoint::View view = state.sidecar_endpoint->wait_settled(deadline);
    // Still starting after the wait means that the deadline has passed without an endpoint.
    if (view.starting && !view.endpoint) {
      return Report(state, reason,
                    "sidecar mutex remained contended after " + std::to_string(wait_for_start.count()) +
                        "ms; emergency_stop RPC could not be dispatched",
                    "lock contended");
    }
    if (state.sidecar_supervisor.poisoned_now()) return poisoned();
    endpoint = view.endpoint;
    // With the lock free, a child that has died is recorded now and gets
    // no request. A busy lock (a mode change, a status question) is not
    // waited for: the published endpoint is current.
    if (auto sup = state.sidecar_supervisor.try_lock()) {
      (*sup)->reap_if_exited();
      // Replaces the published value, which may belong to the child just reaped. Leaving the loop
      // releases the supervisor's lock, so the RPC runs without it.
      endpoint = (*sup)->endpoint();
      break;
    }
    // Asked again because the lock may have been poisoned since the check above.
    if (state.sidecar_supervisor.poisoned_now()) return poisoned();
    // Busy: the published endpoint is current; with none, a start that has
    // just begun is waited for.
    if (endpoint || !state.sidecar_endpoint->get().starting) break;
  }
  if (!endpoint) return std::nullopt;
  auto r = send_emergency_stop_rpc(endpoint->port, endpoint->token, reason);
  if (r) return std::nullopt;
  return Report(state, reason, r.error().message(), "RPC '" + std::string(kEmergencyStopMethod) + "' failed");
}

base::Result<EmergencyStopSnapshot> reset_emergency_stop(DesktopState& state) {
  auto es = state.emergency_state.lock();
  // On this path the halt flag stays raised, in step with a record that cannot be cleared.
  if (!es) return base::FailText("emergency stop lock poisoned");
  // The flag first: the record never shows a stop cleared while it holds.
  state.emergency_halt->store(false, std::memory_order_seq_cst);
  return (*es)->clear();
}

// ---- the worker ----

EmergencyStopWorker::EmergencyStopWorker(DesktopState& state) : state_(state) {
  // A failed start is not fatal: thread_ stays empty, and post then sends from its caller's
  // thread.
  auto t = base::StartThread("emergency stop worker", [this] { Run(); });
  if (t) {
    std::lock_guard lk(mu_);
    thread_ = std::move(*t);
  } else {
    LogLine("emergency stops will reach the node from the caller's thread: " + t.error().message());
  }
}

EmergencyStopWorker::~EmergencyStopWorker() { stop(); }

// Returns at once when the reason is queued; otherwise the caller waits for the whole
// notification.
void EmergencyStopWorker::post(std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (thread_ && !stopping_) {
      queue_.push_back(std::move(reason));
      cv_.notify_all();
      return;
    }
  }
  (void)notify_node_of_stop(state_, reason);
}

// Reasons still queued are dropped, but a notification already under way is waited for. A repeated
// call, as from the destructor, returns early.
void EmergencyStopWorker::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  // Joined without mu_, since Run must take it again to finish its current job; holding it here
  // would deadlock.
  if (thread_ && thread_->joinable()) thread_->join();
}

// Returns false if the limit passes first. An empty queue is not enough, as the last reason is
// taken off before it is sent.
bool EmergencyStopWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return queue_.empty() && !busy_; });
}

void EmergencyStopWorker::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string reason = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so wait_idle cannot see an idle worker between the two.
    busy_ = true;
    lk.unlock();
    // An exception leaving here would skip the reset of busy_ and end the loop with later reasons
    // unsent.
    try {
      (void)notify_node_of_stop(state_, reason);
    } catch (const std::exception& e) {
      LogLine(std::string("emergency stop worker: ") + e.what());
    }
    lk.lock();
    busy_ = false;
    // Wakes wait_idle, which shares cv_ with the wait for new work above.
    cv_.notify_all();
  }
}

}  // namespace orv::desktop
