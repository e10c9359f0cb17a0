/*
 * Manages one autostart file under the user's configuration folder: writes it with an Exec value
 * built from the program path, deletes it, and parses it back to tell whether it is in force. No
 * answer is remembered between calls, so the file itself is the state. A folder or program path
 * that could not be found stays empty at construction and becomes an error only in the operation
 * that needs it.
 */
#include "desktop/core/login_item.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/core/app_context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace orv::desktop {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path config_home, std::string exe)
    : config_home_(std::move(config_home)), exe_(std::move(exe)) {}

XdgAutostart XdgAutostart::ForThisProgram() {
  fs::path home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset under the XDG base-directory rules.
  if (xdg != nullptr && xdg[0] == '/') {
    home = xdg;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = fs::path(h) / ".config";
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed link read leaves the program path empty; that stops enable(), while disable() and
  // is_enabled() need only the folder.
  return XdgAutostart(std::move(home), ec ? std::string() : exe.string());
}

base::Result<std::string> desktop_entry_exec(std::string_view path) {
  if (path.empty() || path[0] != '/') return base::FailText("the program path is not absolute");
  std::string quoted = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A newline would end the Exec line and turn the rest of the path into further keys. The
    // unsigned copy matters: bytes from 0x80 up would compare as negative where char is signed,
    // and UTF-8 paths would be refused.
    if (u < 0x20 || u == 0x7f) return base::FailText("the program path holds a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value is a string of the key file format, where \ escapes itself.
  std::string out;
  // The second layer doubles the backslashes the first one added: /a$b is \$ after the quoting and
  // \\$ here, and one backslash in the path ends as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<> XdgAutostart::enable() const {
  if (config_home_.empty()) return base::FailText("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  if (exe_.empty()) return base::FailText("cannot tell where this program is");
  auto exec = desktop_entry_exec(exe_);
  if (!exec) return base::Fail(exec.error());
  std::error_code ec;
  fs::create_directories(entry_path().parent_path(), ec);
  if (ec) return base::FailText("cannot create " + entry_path().parent_path().string() + ": " + ec.message());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(kProductName) +
                            "\nComment=Starts the orv node and its window at login\nExec=" + *exec +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (auto w = base::Write0600(entry_path(), entry); !w) return base::Fail(w.error());
  return {};
}

base::Result<> XdgAutostart::disable() const {
  if (config_home_.empty()) return base::FailText("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  // ENOENT also covers a missing autostart folder, so disabling twice, or before the first enable,
  // succeeds.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
    return base::FailText("cannot remove " + entry_path().string() + ": " + std::strerror(errno));
  }
  return {};
}

base::Result<bool> XdgAutostart::is_enabled() const {
  if (config_home_.empty()) return base::FailText("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  std::error_code ec;
  const bool exists = fs::exists(entry_path(), ec);
  if (ec) return base::FailText("cannot read " + entry_path().string() + ": " + ec.message());
  if (!exists) return false;
  std::ifstream in(entry_path());
  if (!in) return base::FailText("cannot read " + entry_path().string());
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // A repeated key overwrites its flag, so the last one in the entry's group decides.
  bool in_entry = false, seen_entry = false, hidden = false, switched_off = false;
  for (std::string_view line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Each group header switches the key reading on or off, so a Hidden=true in another group
      // has no effect.
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") switched_off = value == "false";
  }
  return seen_entry && !hidden && !switched_off;
}

}  // namespace orv::desktop
