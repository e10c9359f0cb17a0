// Shared pieces of the command handlers: the handler shape, the flag-parsing
// convention every command follows, output helpers and the help topics.
// Private to the cli package.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace orv::cli {

using Args = std::vector<std::string>;

// A command handler: the arguments after the command word, standard output
// and standard error. Its error is printed by Execute as one line.
using Handler = base::Result<> (*)(const Args& args, std::ostream& out, std::ostream& err);

inline const base::Sentinel kWriteOutput{"cli: write to output failed"};

// The top help text and the help topic of a command word (empty when none).
std::string_view TopHelp();
std::string_view HelpTopic(std::string_view command);

struct ParsedFlags {
  Args rest;             // arguments left after the flags, in order
  bool handled = false;  // help was requested and printed: return at once
};

// Parses args with a fresh flag set named name whose flags define declares
// (may be empty). A help flag (-h, -help, --h, --help) writes usage to out and
// reports handled; any other failure is "<name>: <parser message>".
base::Result<ParsedFlags> parseCommandFlags(std::string_view name, const Args& args,
                                            const std::function<void(base::FlagSet&)>& define,
                                            std::string_view usage, std::ostream& out);

// "<set name>: unexpected argument %q" for the first of rest, if any.
[[nodiscard]] base::Result<> NoArguments(std::string_view set_name, const Args& rest);

// Writes text to out; a failed stream is kWriteOutput.
[[nodiscard]] base::Result<> WriteOut(std::ostream& out, std::string_view text);
// Flushes out; a failed stream (an earlier buffered write or the flush
// itself) is kWriteOutput.
[[nodiscard]] base::Result<> FlushOut(std::ostream& out);

// The handler of a command whose implementation is not part of this build:
// honours a help flag anywhere before "--" with the command's topic, else
// fails with "<name>: not available yet".
[[nodiscard]] base::Result<> NotAvailable(std::string_view name, std::string_view usage, const Args& args,
                            std::ostream& out);

// The handlers of the command table.
[[nodiscard]] base::Result<> CmdVersion(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdInit(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdPair(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdServe(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdStatus(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdDiscover(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdPorts(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdServer(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdAccounts(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdRelay(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdService(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] base::Result<> CmdHelp(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace orv::cli
