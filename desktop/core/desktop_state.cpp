/*
 * Keeps the shell's shared state together: the stop record and its JSON, the tray's mode line,
 * events for the page, and the start and end of the whole. A part whose lock is poisoned is
 * skipped, and the rest goes on. Construction takes the supervisor's endpoint board before it
 * starts the stop worker, which reads that board. Destruction runs shutdown_all, then joins the
 * worker while the fields it uses still exist.
 */
#include "desktop/core/desktop_state.h"

#include <limits>

#include "desktop/core/bounded_command.h"
#include "desktop/core/emergency_stop.h"
#include "desktop/core/login_item.h"
#include "internal/base/json.h"

namespace orv::desktop {

namespace {

// An absent value is written as null under its key, so each snapshot carries the same five keys.
template <class T>
void OptUint(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}

void OptString(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

}  // namespace

std::string EmergencyStopSnapshot::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("active", active).Field("hotkey", hotkey).Key("trigger_count").Uint(trigger_count);
  OptString(w, "last_reason", last_reason);
  OptUint(w, "last_triggered_unix_ms", last_triggered_unix_ms);
  w.EndObject();
  return w.str();
}

EmergencyStopSnapshot EmergencyState::trigger(std::string_view reason) {
  snap_.active = true;
  // At the maximum the count stays put; wrapping would show 0 stops beside an active one.
  if (snap_.trigger_count != std::numeric_limits<uint64_t>::max()) ++snap_.trigger_count;
  snap_.last_reason = std::string(reason);
  snap_.last_triggered_unix_ms = now_unix_ms();
  return snap_;
}

EmergencyStopSnapshot EmergencyState::clear() {
  snap_.active = false;
  return snap_;
}

std::string_view mode_label(AppServerMode mode) {
  switch (mode) {
    case AppServerMode::kLocalOnly:
      return "Local Only";
    case AppServerMode::kDirect:
      return "Direct";
    case AppServerMode::kRelay:
      return "E2EE Relay";
    case AppServerMode::kAuto:
      return "Auto";
  }
  return "Local Only";
}

void TrayController::set_item(Relabel relabel) {
  if (auto g = item_.lock()) **g = std::move(relabel);
}

void TrayController::update_mode(AppServerMode mode) {
  auto g = item_.lock();
  // g is empty on a poisoned lock, **g until the tray has stored its function. The call below runs
  // with the item's lock held.
  if (!g || !**g) return;
  (***g)("AppServer: " + std::string(mode_label(mode)));
}

DesktopState::DesktopState() { Init(); }

DesktopState::DesktopState(SupervisorOptions supervisor_options) : sidecar_supervisor(std::move(supervisor_options)) {
  Init();
}

void DesktopState::Init() {
  if (auto sup = sidecar_supervisor.lock()) sidecar_endpoint = (*sup)->published();
  // The login item of this platform, asked afresh on each call.
  autostart_query = [] {
    auto on = XdgAutostart::ForThisProgram().is_enabled();
    // A failed query becomes nullopt, which keeps "unknown" apart from "off".
    return on ? std::optional<bool>(*on) : std::nullopt;
  };
  autostart_switch = [](bool on) {
    const XdgAutostart item = XdgAutostart::ForThisProgram();
    return on ? item.enable() : item.disable();
  };
  stop_worker_ = std::make_unique<EmergencyStopWorker>(*this);
}

DesktopState::~DesktopState() {
  shutdown_all();
  stop_worker_->stop();
}

void DesktopState::set_event_sink(EventSink sink) {
  std::lock_guard lk(sink_mu_);
  sink_ = std::move(sink);
}

void DesktopState::emit(std::string_view event, std::string payload_json) {
  // The sink is copied out and called without sink_mu_, so it may itself call emit or
  // set_event_sink without deadlock.
  EventSink sink;
  {
    std::lock_guard lk(sink_mu_);
    sink = sink_;
  }
  if (sink) sink(event, std::move(payload_json));
}

void DesktopState::shutdown_all() {
  // Comes before the locks below, which may have to be waited for.
  emergency_halt->store(true, std::memory_order_seq_cst);
  if (auto sup = sidecar_supervisor.lock()) (*sup)->stop();
  if (auto inhibitor = sleep_inhibitor.lock()) (*inhibitor)->release();
}

}  // namespace orv::desktop
