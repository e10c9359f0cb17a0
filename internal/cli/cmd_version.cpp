// orv version [--json]: the build's version record.
#include "internal/base/json.h"
#include "internal/cli/command.h"
#include "internal/version/version.h"

namespace orv::cli {

base::Result<> CmdVersion(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  bool json = false;
  ORV_TRY(flags, parseCommandFlags(
      "version", args, [&](base::FlagSet& fs) { fs.Bool("json", &json); },
      HelpTopic("version"), out));
  if (flags.handled) return {};
  if (auto r = NoArguments("version", flags.rest); !r) return r;

  const version::Info info = version::Get();
  if (json) {
    base::JsonWriter w;
    version::WriteJson(w, info);
    ORV_TRY(text, w.Take());
    text += '\n';
    return WriteOut(out, text);
  }
  return WriteOut(out, "orv " + info.Version + "\n");
}

}  // namespace orv::cli
