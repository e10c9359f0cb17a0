// The live-connection set of the pairing store: per device, the closable
// resources (terminals, tunnels, WebSockets, relay sessions) a remote device
// holds open, so that revoking the device closes them all at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orv::auth {

// Closes one resource. Errors are the resource's own business; the set
// ignores them.
using Closer = std::function<void()>;

// Safe for concurrent use. Closers never run under the set's lock, so a
// closer may call Unregister (or anything else on the set).
class Live {
 public:
  Live() = default;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Files closer under (device, key), replacing an earlier one with the same
  // key. Does nothing for an empty device, key or closer. A device that was
  // closed by CloseDevice (revoked) and not readmitted since gets no entry:
  // the closer runs at once instead, after the lock is released, so a
  // resource opened while the revocation was under way cannot outlive it.
  void Register(std::string_view device, std::string_view key, Closer closer);
  // Removes the entry (and the device's table when it becomes empty); never
  // calls the closer. Unknown ids do nothing.
  void Unregister(std::string_view device, std::string_view key);
  // Takes the device's whole table out and, after releasing the lock, calls
  // every closer in it (in no fixed order). The device stays marked revoked
  // until Readmit.
  void CloseDevice(std::string_view device);
  // Clears the revoked mark of a device paired again.
  void Readmit(std::string_view device);

  // Number of entries filed for a device.
  std::size_t Count(std::string_view device) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Closer>, std::less<>> items_;
  std::set<std::string, std::less<>> revoked_;
};

}  // namespace orv::auth
