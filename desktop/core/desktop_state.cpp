#include "desktop/core/desktop_state.h"

#include "internal/base/json.h"

namespace orv::desktop {

namespace {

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

std::string SleepInhibitorStatus::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("active", active).Field("backend", backend);
  OptUint(w, "pid", pid);
  w.EndObject();
  return w.str();
}

base::Result<SleepInhibitorStatus> SleepInhibitor::set_enabled(bool enabled) {
  enabled_ = enabled;
  return status();
}

SleepInhibitorStatus SleepInhibitor::status() const {
  SleepInhibitorStatus s;
  s.active = enabled_;
  return s;
}

std::string EmergencyStopSnapshot::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("active", active).Field("hotkey", hotkey).Key("trigger_count").Uint(trigger_count);
  OptString(w, "last_reason", last_reason);
  OptUint(w, "last_triggered_unix_ms", last_triggered_unix_ms);
  w.EndObject();
  return w.str();
}

std::string OsPermissionsReport::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject()
      .Field("platform", kPlatformName)
      .Field("accessibility", accessibility)
      .Field("screen_recording", screen_recording);
  OptString(w, "guidance_url", guidance_url);
  w.Field("guidance_hint", guidance_hint).EndObject();
  return w.str();
}

OsPermissionsReport check_os_permissions() {
  OsPermissionsReport r;
  r.accessibility = "not_required";
  r.screen_recording = "not_required";
  r.guidance_hint = "No system permission is needed on this computer.";
  return r;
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
  if (!g || !**g) return;
  (***g)("AppServer: " + std::string(mode_label(mode)));
}

DesktopState::DesktopState(SupervisorOptions supervisor_options)
    : sidecar_supervisor(std::move(supervisor_options)) {}

DesktopState::~DesktopState() { shutdown_all(); }

void DesktopState::shutdown_all() {
  emergency_halt->store(true);
  if (auto sup = sidecar_supervisor.lock()) (*sup)->stop();
  if (auto inhibitor = sleep_inhibitor.lock()) (void)(*inhibitor)->set_enabled(false);
}

}  // namespace orv::desktop
