// orv service <install|uninstall|status>: the user-service unit that runs
// orv serve at login. On macOS a launchd property list in the node home's
// units folder; on Linux the systemd user unit orv-node.service in the
// user's systemd folder. The unit is written, never loaded: the command
// says how to load it.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/config/config.h"
#include "internal/service/service.h"

namespace orv::cli {

namespace {

namespace fs = std::filesystem;

// The absolute path of the running program.
base::Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::FailText("service: cannot determine the executable path");
  }
  buf.resize(std::strlen(buf.c_str()));
  fs::path p(buf);
  if (p.is_relative()) {
    std::string rel = buf;
    if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
    std::error_code ec;
    p = fs::current_path(ec) / rel;
    if (ec) return base::FailText("service: " + ec.message());
  }
  return p.string();
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::FailText("service: /proc/self/exe: " + ec.message());
  return p.string();
#endif
}

struct UnitPlace {
  std::string kind;
  std::string folder;
  std::string file;
};

base::Result<UnitPlace> FindUnitPlace(const std::string& home) {
#ifdef __APPLE__
  const std::string folder = (fs::path(home) / "units").string();
  return UnitPlace{std::string(service::kLaunchd), folder,
                   (fs::path(folder) / service::PlistFileName()).string()};
#else
  (void)home;
  std::string config_home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && fs::path(x).is_absolute()) {
    config_home = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    config_home = (fs::path(h) / ".config").string();
  } else {
    return base::FailText("service: neither XDG_CONFIG_HOME nor HOME is set");
  }
  const std::string folder = (fs::path(config_home) / "systemd" / "user").string();
  return UnitPlace{std::string(service::kSystemd), folder,
                   (fs::path(folder) / service::kSystemdUnitName).string()};
#endif
}

}  // namespace

base::Result<> CmdService(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string_view usage = HelpTopic("service");
  ORV_TRY(top, parseCommandFlags("service", args, nullptr, usage, out));
  if (top.handled) return {};
  if (top.rest.empty()) return base::FailText("service <install|uninstall|status>");
  const std::string sub = top.rest.front();
  const Args rest(top.rest.begin() + 1, top.rest.end());
  ORV_TRY(f, parseCommandFlags("service " + sub, rest, nullptr, usage, out));
  if (f.handled) return {};
  if (!f.rest.empty()) {
    return base::FailText("service " + sub + ": unexpected argument " + base::Quote(f.rest[0]));
  }
  ORV_TRY(home, config::Dir());
  ORV_TRY(exe, ExecutablePath());
  ORV_TRY(place, FindUnitPlace(home));
  const bool systemd = place.kind == service::kSystemd;

  if (sub == "install") {
    ORV_TRY(path, service::Install(place.kind, place.folder, exe, home));
    if (auto w = WriteOut(out, "wrote " + path + "\n"); !w) return w;
    if (systemd) {
      err << "service: the unit is written but not loaded; to start it now and at every login run: "
             "systemctl --user daemon-reload && systemctl --user enable --now "
          << service::kSystemdUnitName << "\n";
    } else {
      err << "service: the property list is written but not loaded; to load it run: launchctl "
             "bootstrap gui/$(id -u) "
          << path << "\n";
    }
    err.flush();
    return {};
  }
  if (sub == "uninstall") {
    if (auto r = service::Uninstall(place.file); !r) return r;
    if (auto w = WriteOut(out, "removed " + place.file + "\n"); !w) return w;
    if (systemd) {
      err << "service: the unit file is removed; a loaded unit keeps running until: systemctl "
             "--user disable --now "
          << service::kSystemdUnitName << "\n";
      err.flush();
    }
    return {};
  }
  if (sub == "status") {
    auto data = base::ReadFile(place.file);
    if (!data) return WriteOut(out, "not installed\n");
    if (auto r = service::Validate(place.kind, *data); !r) return r;
    if (systemd) {
      // A unit whose program systemd cannot execute is not an installed
      // service (a unit written by an older orv may name a path it mangled).
      auto program = service::UnitExecutable(*data);
      if (!program || ::access(program->c_str(), X_OK) != 0) {
        return base::FailText("service: the unit " + place.file + " names no executable program (" +
                              base::Quote(program.value_or("")) + "); run orv service install again");
      }
    }
    if (auto w = WriteOut(out, "installed\n"); !w) return w;
    err << "service: unit file " << place.file
        << (systemd ? " (whether systemd runs it: systemctl --user status orv-node.service)\n"
                    : "\n");
    err.flush();
    return {};
  }
  return base::FailText("unknown service command " + base::Quote(sub));
}

}  // namespace orv::cli
