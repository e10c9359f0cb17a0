/*
 * Keeps closers by device and key, plus a set of revoked devices, both guarded by mu_. Register
 * and CloseDevice meet in that lock: a closer is either filed before the mark and taken by
 * CloseDevice, or finds the mark and runs in Register. Readmit ends that state.
 */
#include "internal/auth/live.h"

#include <utility>
#include <vector>

namespace orv::auth {

void Live::Register(std::string_view device, std::string_view key, Closer closer) {
  if (device.empty() || key.empty() || !closer) return;
  {
    std::lock_guard hold(mu_);
    if (!revoked_.contains(device)) {
      auto it = items_.find(device);
      if (it == items_.end()) it = items_.emplace(std::string(device), std::map<std::string, Closer>{}).first;
      it->second.insert_or_assign(std::string(key), std::move(closer));
      return;
    }
  }
  closer();
}

void Live::Unregister(std::string_view device, std::string_view key) {
  std::lock_guard hold(mu_);
  auto it = items_.find(device);
  if (it == items_.end()) return;
  if (auto k = it->second.find(std::string(key)); k != it->second.end()) it->second.erase(k);
  if (it->second.empty()) items_.erase(it);
}

void Live::CloseDevice(std::string_view device) {
  if (device.empty()) return;
  std::map<std::string, Closer> taken;
  {
    std::lock_guard hold(mu_);
    // Marking and taking happen in one locked step; with a gap between them, a Register could file
    // an entry that this call no longer closes.
    revoked_.emplace(device);
    auto it = items_.find(device);
    if (it != items_.end()) {
      taken = std::move(it->second);
      items_.erase(it);
    }
  }
  for (auto& [key, closer] : taken) closer();
}

void Live::Readmit(std::string_view device) {
  std::lock_guard hold(mu_);
  if (auto it = revoked_.find(device); it != revoked_.end()) revoked_.erase(it);
}

std::size_t Live::Count(std::string_view device) const {
  std::lock_guard hold(mu_);
  auto it = items_.find(device);
  return it == items_.end() ? 0 : it->second.size();
}

}  // namespace orv::auth
