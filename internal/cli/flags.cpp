// The flag-parsing convention shared by every command, and output helpers.
#include "internal/base/text.h"
#include "internal/cli/command.h"

namespace orv::cli {

base::Result<ParsedFlags> parseCommandFlags(std::string_view name, const Args& args,
                                            const std::function<void(base::FlagSet&)>& define,
                                            std::string_view usage, std::ostream& out) {
  base::FlagSet set{std::string(name)};
  if (define) define(set);
  auto parsed = set.Parse(args);
  if (!parsed) {
    if (base::IsExactly(parsed.error(), base::kFlagHelp)) {
      ORV_RETURN_IF_ERROR(WriteOut(out, usage));
      return ParsedFlags{{}, true};
    }
    return base::Fail(parsed.error().Prefix(name));
  }
  return ParsedFlags{set.Args(), false};
}

base::Result<> NoArguments(std::string_view set_name, const Args& rest) {
  if (rest.empty()) return {};
  std::string text(set_name);
  text += ": unexpected argument ";
  text += base::Quote(rest[0]);
  return base::FailText(std::move(text));
}

base::Result<> WriteOut(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return base::Fail(kWriteOutput);
  return {};
}

base::Result<> FlushOut(std::ostream& out) {
  out.flush();
  if (!out) return base::Fail(kWriteOutput);
  return {};
}

base::Result<> NotAvailable(std::string_view name, std::string_view usage, const Args& args,
                            std::ostream& out) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "-help" || a == "--h" || a == "--help") return WriteOut(out, usage);
  }
  std::string text(name);
  text += ": not available yet";
  return base::FailText(std::move(text));
}

}  // namespace orv::cli
