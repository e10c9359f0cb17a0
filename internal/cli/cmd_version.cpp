// orv version [--json]: the build's version record.
#include "internal/base/json.h"
#include "internal/cli/command.h"
#include "internal/version/version.h"

namespace orv::cli {

base::Result<> cmdVersion(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  bool json = false;
  auto flags = parseCommandFlags(
      "version", args, [&](base::FlagSet& fs) { fs.Bool("json", &json); },
      HelpTopic("version"), out);
  if (!flags) return base::Fail(flags.error());
  if (flags->handled) return {};
  if (auto r = noArguments("version", flags->rest); !r) return r;

  const version::Info info = version::Get();
  if (json) {
    base::JsonWriter w;
    version::WriteJson(w, info);
    auto text = w.Take();
    if (!text) return base::Fail(text.error());
    *text += '\n';
    return writeOut(out, *text);
  }
  return writeOut(out, "orv " + info.Version + "\n");
}

}  // namespace orv::cli
