// The table of commands the shell offers its web interface: names, typed
// arguments, the thread each runs on, the main-window guard and the bodies of
// the commands that read or drive the node child. Toolkit-free: the window
// layer hands in the calling window's label and the arguments as JSON text
// and gets JSON text or a plain error text back.
//
// Threads: commands marked kPool touch the node supervisor (which may block
// for seconds) and must be run off the event loop; the rest are quick.
// run_command itself may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/core/desktop_state.h"
#include "internal/base/error.h"

namespace orv::desktop {

// The label of the one window whose page may use the commands.
inline constexpr std::string_view kMainWindowLabel = "main";

// kServer: calls to a remote server, which may take seconds; they get their
// own threads so a slow server never delays the node's commands.
enum class CommandThread { kMain, kPool, kServer };

enum class ArgType {
  kString,          // a JSON string, required
  kBool,            // a JSON boolean, required
  kOptionalString,  // a JSON string, or absent, or null
  kObject,          // a JSON object, required
  kRecord,          // a JSON object or array (a record's fields in order), required
};

struct CommandArg {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const CommandArg> args;
  CommandThread thread;
};

// The twenty commands, in table order.
std::span<const CommandSpec> command_table();
// The entry for an exact name; nullptr for names outside the table.
const CommandSpec* find_command(std::string_view name);

// Runs one call as the page made it: an unknown name and arguments that are
// missing or of the wrong JSON type are refused before any body runs; then
// the body, whose first step is the main-window guard. Returns the result as
// compact JSON text, or the error as plain text.
base::Result<std::string> run_command(DesktopState& state, std::string_view window_label, std::string_view name,
                                      std::string_view args_json);

// A command's outcome as the page receives it: {"ok":true,"result":<result>}
// (null for an empty result), or {"ok":false,"error":<text>}, also when the
// result is not valid JSON.
std::string command_reply_text(const base::Result<std::string>& r);

}  // namespace orv::desktop
