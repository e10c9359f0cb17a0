#include "internal/service/service.h"

#include <expat.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace orv::service {

namespace {

namespace fs = std::filesystem;

bool XmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string PlistFileName() { return std::string(kLaunchdLabel) + ".plist"; }

std::string xmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0, len = 0; i < value.size(); i += len) {
    // An invalid byte decodes as U+FFFD, which is also what replaces a
    // character XML cannot hold.
    const char32_t r = base::DecodeRune(value, i, &len);
    if (!XmlChar(r)) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: base::AppendRune(out, r);
    }
  }
  return out;
}

std::string systemdQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\r':
      case '\n':
      case '\0': break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

base::Result<> validPathArg(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail(kUnsafePath);
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0' || c == '%') return base::Fail(kUnsafePath);
  }
  return {};
}

std::string Plist(std::string_view executable, std::string_view home) {
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>";
  t += kLaunchdLabel;
  t += "</string>\n  <key>ProgramArguments</key>\n  <array>\n    <string>";
  t += xmlEscape(executable);
  t += "</string>\n    <string>serve</string>\n  </array>\n  <key>EnvironmentVariables</key>\n"
       "  <dict>\n    <key>ORV_HOME</key>\n    <string>";
  t += xmlEscape(home);
  t += "</string>\n  </dict>\n  <key>RunAtLoad</key>\n  <true/>\n  <key>KeepAlive</key>\n"
       "  <true/>\n</dict>\n</plist>\n";
  return t;
}

std::string Systemd(std::string_view executable, std::string_view home) {
  // systemd expands "%" specifiers on every line and "$" variables in the
  // arguments of ExecStart, but never in its executable path nor in
  // Environment=: the path is quoted like any other value, "$" left alone.
  return "[Unit]\nDescription=" + std::string(kUnitDescription) + "\n\n[Service]\nExecStart=" +
         systemdQuote(executable) + " serve\nEnvironment=" +
         systemdQuote("ORV_HOME=" + std::string(home)) +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

base::Result<> unitPathArg(std::string_view kind, std::string_view executable, std::string_view home) {
  // Both unit forms are UTF-8 text: other bytes could only be replaced, and
  // the unit would then name another file (systemd even ignores the line and
  // cannot load the unit at all).
  if (!base::ValidUtf8(executable)) {
    return base::Fail(kUnwritablePath, "the executable path is not valid UTF-8: " + base::Quote(executable));
  }
  if (!base::ValidUtf8(home)) {
    return base::Fail(kUnwritablePath, "the node home is not valid UTF-8: " + base::Quote(home));
  }
  if (kind != kSystemd) return {};
  // systemd refuses an executable path with quotes, backslashes or control
  // characters in it ("contains special characters") however it is quoted.
  for (char c : executable) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return base::Fail(kUnwritablePath, "systemd runs no executable whose path holds quotes, "
                                         "backslashes or control characters: " +
                                             base::Quote(executable));
    }
  }
  return {};
}

base::Result<> Validate(std::string_view kind, std::string_view content) {
  if (kind == kLaunchd) {
    if (!contains(content, "<key>Label</key>") || !contains(content, kLaunchdLabel) ||
        !contains(content, "<key>ProgramArguments</key>")) {
      return base::Fail(kPlistMissingKeys);
    }
    // No external-entity handler is set: the DTD address is never fetched.
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return base::FailText("service: xml parser: out of memory");
    base::Result<> result;
    if (XML_Parse(p, content.data(), static_cast<int>(content.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
      result = base::FailText("XML syntax error on line " +
                              std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                              XML_ErrorString(XML_GetErrorCode(p)));
    }
    XML_ParserFree(p);
    return result;
  }
  if (kind == kSystemd) {
    if (!contains(content, "[Service]") || !contains(content, "ExecStart=") ||
        !contains(content, "ORV_HOME=")) {
      return base::Fail(kUnitMissingKeys);
    }
    // systemd drops a line that is not valid UTF-8, and a unit without its
    // ExecStart line does not load.
    if (!base::ValidUtf8(content)) return base::Fail(kUnitNotUtf8);
    return {};
  }
  return base::Fail(kUnknownKind);
}

std::optional<std::string> UnitExecutable(std::string_view content) {
  std::string_view value;
  bool found = false;
  for (std::string_view line : base::SplitLines(content)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("ExecStart=", 0) == 0) {
      value = line.substr(10);
      found = true;  // the last assignment wins, as in systemd
    }
  }
  if (!found) return std::nullopt;
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  std::string path;
  const bool quoted = i < value.size() && value[i] == '"';
  if (quoted) ++i;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted ? c == '"' : (c == ' ' || c == '\t')) break;
    if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      path += '%';
      ++i;
    } else if (c == '\\' && i + 1 < value.size()) {
      path += value[++i];
    } else {
      path += c;
    }
  }
  if (path.empty()) return std::nullopt;
  return path;
}

base::Result<std::string> Install(std::string_view kind, const std::string& folder,
                                  std::string_view executable, std::string_view home) {
  ORV_RETURN_IF_ERROR(validPathArg(executable));
  ORV_RETURN_IF_ERROR(validPathArg(home));
  ORV_RETURN_IF_ERROR(unitPathArg(kind, executable, home));
  std::string text;
  std::string name;
  if (kind == kLaunchd) {
    text = Plist(executable, home);
    name = PlistFileName();
  } else if (kind == kSystemd) {
    text = Systemd(executable, home);
    name = std::string(kSystemdUnitName);
  } else {
    return base::Fail(kUnknownKind);
  }
  ORV_RETURN_IF_ERROR(Validate(kind, text));
  ORV_RETURN_IF_ERROR(base::MakeAll(folder, 0755));
  const std::string path = (fs::path(folder) / name).string();
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ORV_RETURN_IF_ERROR(base::Write0600(path, text, ".orv-unit-"));
  if (::chmod(path.c_str(), mode) != 0) {
    return base::FailText("service: chmod " + path + ": " + std::strerror(errno));
  }
  return path;
}

base::Result<> Uninstall(const std::string& path) {
  ORV_TRY(data, base::ReadFile(path));
  if (!contains(data, kLaunchdLabel) && !contains(data, kUnitDescription)) {
    return base::Fail(kUnrelatedUnit);
  }
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) {
    return base::FailText("service: remove " + path + ": " + ec.message());
  }
  return {};
}

}  // namespace orv::service
