// orv discover [--json]: the installed agent tools, their versions and
// configuration folders. Always runs in this process; no daemon is needed.
#include <chrono>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/discover/discover.h"

namespace orv::cli {

namespace {
// The whole discovery's bound; each probe has its own, shorter limit.
constexpr std::chrono::seconds kDiscoverDeadline{10};
}  // namespace

base::Result<> CmdDiscover(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  bool json = false;
  ORV_TRY(flags, parseCommandFlags(
      "discover", args, [&](base::FlagSet& fs) { fs.Bool("json", &json); }, HelpTopic("discover"),
      out));
  if (flags.handled) return {};
  if (auto r = NoArguments("discover", flags.rest); !r) return r;

  base::Context ctx = base::Context::Background().WithTimeout(kDiscoverDeadline);
  auto list = discover::DiscoverCLIs(ctx, discover::CLIOptions{});
  ctx.Cancel();

  if (json) {
    return WriteOut(out, discover::CLIListJson(list, base::JsonMode::kHtmlSafe) + "\n");
  }
  std::string text;
  for (const auto& c : list) {
    text += base::PadRight(c.Name, 10);
    text += ' ';
    text += base::PadRight(c.Installed ? "installed" : "missing", 10);
    text += c.ConfigDirExists ? " config=true" : " config=false";
    if (!c.Version.empty()) {
      text += "  ";
      text += c.Version;
    }
    text += '\n';
  }
  return WriteOut(out, text);
}

}  // namespace orv::cli
