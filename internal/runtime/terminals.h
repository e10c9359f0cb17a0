// The runtime's table of open terminals and the pty.* methods: terminal ids,
// the limit of open terminals, who owns a terminal and who may use it, the
// registration of a paired device's terminals in its live set (so revoking
// the device closes them), and the reaper that removes a terminal a grace
// time after its command has ended.
//
// Safe for concurrent use. The table's lock is held only for lookups,
// insertions and removals: never while a terminal is opened, written or
// closed, nor while the live set is called. One reaper thread serves every
// terminal and is started only when a command ends; nothing polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/caller.h"
#include "internal/auth/live.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/methods.h"

namespace orv::pty {
class Session;
}

namespace orv::runtime {

inline const base::Sentinel kTooManyPTYs{"runtime: too many ptys"};
inline const base::Sentinel kPTYNotFound{"runtime: pty not found"};
// pty.data with readonly set and data to write: nothing is written or read.
inline const base::Sentinel kPTYReadOnly{"runtime: pty data sent on a readonly read"};

// The most output bytes one pty.data answer carries to a caller that is not
// local, so that the answer, Base64-encoded, sealed and encoded again for the
// relay, fits the relay's 65,536-byte frame. The caller's cursor moves only by
// what is sent; the rest comes with the next poll.
inline constexpr std::size_t kRemotePTYDataMax = 32768;

class TerminalTable {
 public:
  static constexpr int kDefaultMax = 16;
  static constexpr std::chrono::milliseconds kDefaultReapGrace{15000};

  // live: the pairing store's live set.
  explicit TerminalTable(std::function<auth::Live&()> live);
  // Shutdown.
  ~TerminalTable();
  TerminalTable(const TerminalTable&) = delete;
  TerminalTable& operator=(const TerminalTable&) = delete;

  // max or grace of 0 or less mean the defaults. For tests and tuning; set
  // before terminals are opened.
  void SetLimits(int max, std::chrono::milliseconds grace);

  // Gives the workspace root of a request (pty.open).
  using RootFunc = std::function<base::Result<std::string>()>;
  // A row's handler: one pty.* method. root gives the workspace root; its
  // error is returned before the parameters are read (pty.open only). A
  // terminal opened for a request whose ctx has ended meanwhile (its client
  // gave up) is closed again: nobody would learn its id.
  using Handler = base::Result<orvproto::Value> (TerminalTable::*)(const base::Context& ctx,
                                                                   const auth::Caller& caller,
                                                                   std::string_view params,
                                                                   const RootFunc& root);
  using Method = orvproto::MethodRowOf<Handler>;

  // The five pty.* methods, each needing "pty", with their handlers: this
  // table's rows of the dispatcher's method table.
  static std::span<const Method> Methods();

  // The handler of method's row; kUnknownMethod for a name without a row.
  [[nodiscard]] base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                                     std::string_view method,
                                       std::string_view params,
                                       const std::function<base::Result<std::string>()>& root);

  // Removes and closes one terminal; kPTYNotFound when no longer open.
  [[nodiscard]] base::Result<> ClosePTY(const std::string& id);
  std::size_t Count() const;
  // What CloseAll did: how many terminals it took out, and the ids of those
  // whose command was still running after the close.
  struct CloseReport {
    int taken = 0;
    std::vector<std::string> unclosed;
  };
  // Takes every terminal out in one step and closes them all at once (each
  // close waits up to about 2 s). Never needs a new thread: the closes that
  // get no thread of their own run one after the other on the caller's.
  CloseReport CloseAll();
  // Refuses new terminals, closes every open one and stops the reaper.
  void Shutdown();

 private:
  struct Entry;
  struct Reaper;

  // The row handlers.
  [[nodiscard]] base::Result<orvproto::Value> Open(const base::Context& ctx, const auth::Caller& caller,
                                                   std::string_view params, const RootFunc& root);
  [[nodiscard]] base::Result<orvproto::Value> Data(const base::Context& ctx, const auth::Caller& caller,
                                                   std::string_view params, const RootFunc& root);
  [[nodiscard]] base::Result<orvproto::Value> ResizeOne(const base::Context& ctx, const auth::Caller& caller,
                                                        std::string_view params, const RootFunc& root);
  [[nodiscard]] base::Result<orvproto::Value> SignalOne(const base::Context& ctx, const auth::Caller& caller,
                                                        std::string_view params, const RootFunc& root);
  [[nodiscard]] base::Result<orvproto::Value> CloseOne(const base::Context& ctx, const auth::Caller& caller,
                                                       std::string_view params, const RootFunc& root);
  // The access rule, the same for every method.
  [[nodiscard]] base::Result<std::shared_ptr<Entry>> ForCaller(const std::string& id, const auth::Caller& caller) const;
  // Closes a terminal taken out of the table; false when its command was
  // still running afterwards.
  bool Finish(const std::string& id, const std::shared_ptr<Entry>& e);

  std::function<auth::Live&()> live_;
  int max_ = kDefaultMax;
  std::shared_ptr<Reaper> reaper_;

  mutable std::mutex mu_;  // guards table_ and closed_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> table_;
  bool closed_ = false;
};

}  // namespace orv::runtime
