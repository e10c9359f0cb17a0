#include "desktop/core/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "desktop/core/local_rpc.h"
#include "desktop/core/security.h"
#include "internal/base/thread.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "pkg/orvproto/validate.h"

namespace orv::desktop {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// ---- Modes and the connection record ----

std::string_view wire_name(AppServerMode mode) {
  switch (mode) {
    case AppServerMode::kLocalOnly: return orvproto::TransportLocalOnly;
    case AppServerMode::kDirect: return orvproto::TransportDirect;
    case AppServerMode::kRelay: return orvproto::TransportRelay;
    case AppServerMode::kAuto: return orvproto::TransportAuto;
  }
  return orvproto::TransportLocalOnly;
}

base::Result<AppServerMode> from_wire(std::string_view text) {
  const std::string folded = base::AsciiLower(base::TrimSpace(text));
  if (folded == orvproto::TransportLocalOnly) return AppServerMode::kLocalOnly;
  if (folded == orvproto::TransportDirect || folded == orvproto::TransportDirectOnly) return AppServerMode::kDirect;
  if (folded == orvproto::TransportRelay || folded == orvproto::TransportRelayOnly) return AppServerMode::kRelay;
  if (folded == orvproto::TransportAuto) return AppServerMode::kAuto;
  return base::FailText("invalid AppServer mode '" + folded + "' (expected local_only, direct, relay, or auto)");
}

std::string SidecarConnectionInfo::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  const auto opt_string = [&w](std::string_view key, const std::optional<std::string>& v) {
    w.Key(key);
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject().Field("running", running);
  opt_string("addr", addr);
  w.Key("port");
  if (port) {
    w.Uint(*port);
  } else {
    w.Null();
  }
  opt_string("ws_url", ws_url);
  opt_string("ndjson_url", ndjson_url);
  opt_string("token", token);
  w.Key("protocols").BeginArray();
  for (const auto& p : protocols) w.String(p);
  w.EndArray();
  w.Field("mode", wire_name(mode));
  w.Key("pid");
  if (pid) {
    w.Int(*pid);
  } else {
    w.Null();
  }
  opt_string("binary_path", binary_path);
  opt_string("last_error", last_error);
  w.EndObject();
  return w.str();
}

// ---- The handshake line ----

base::Result<Handshake> parse_handshake_line(std::string_view line) {
  const std::string_view text = base::TrimSpace(line);
  if (text.empty()) return base::FailText("empty sidecar handshake line");
  const auto malformed = [](std::string_view why) {
    return base::FailText("malformed sidecar handshake JSON: " + std::string(why));
  };
  auto members = base::ScanObject(text);
  if (!members) return malformed(members.error().message());

  // Every key once; the known keys with their types. null reads as absent.
  std::set<std::string> seen;
  std::optional<std::string> type, addr, host;
  std::optional<uint16_t> port;
  bool token = false;
  std::optional<std::vector<std::string>> protocols;
  for (const auto& m : *members) {
    if (!seen.insert(m.key).second) return malformed("duplicate key " + base::Quote(m.key));
    const bool known = m.key == "type" || m.key == "addr" || m.key == "host" || m.key == "port" ||
                       m.key == "token" || m.key == "protocols";
    if (!known) continue;
    auto v = base::ParseJson(m.raw);
    if (!v) return malformed(v.error().message());
    if (v->is_null()) continue;
    const auto wrong = [&](std::string_view want) {
      return malformed("key " + base::Quote(m.key) + ": expected " + std::string(want));
    };
    if (m.key == "token") {
      token = true;
    } else if (m.key == "port") {
      int64_t n = -1;
      if (v->is_int64()) {
        n = v->get_int64();
      } else if (v->is_uint64()) {
        n = v->get_uint64() > 65535 ? -1 : static_cast<int64_t>(v->get_uint64());
      } else {
        return wrong("an integer from 0 to 65535");
      }
      if (n < 0 || n > 65535) return wrong("an integer from 0 to 65535");
      port = static_cast<uint16_t>(n);
    } else if (m.key == "protocols") {
      if (!v->is_array()) return wrong("an array of strings");
      std::vector<std::string> list;
      for (const auto& e : v->get_array()) {
        if (!e.is_string()) return wrong("an array of strings");
        list.emplace_back(e.get_string());
      }
      protocols = std::move(list);
    } else {
      if (!v->is_string()) return wrong("a string");
      std::string s(v->get_string());
      if (m.key == "type") type = std::move(s);
      if (m.key == "addr") addr = std::move(s);
      if (m.key == "host") host = std::move(s);
    }
  }

  if (token) return base::FailText("sidecar handshake must not supply or override LOCAL_TOKEN");
  if (type && *type != "handshake") return base::FailText("unexpected sidecar handshake type '" + *type + "'");
  base::Result<uint16_t> judged = base::FailText("sidecar handshake missing both 'addr' and 'port'");
  if (addr) {
    judged = validate_loopback_addr(*addr);
  } else if (port) {
    judged = validate_loopback_addr(host.value_or("127.0.0.1") + ":" + std::to_string(*port));
  }
  if (!judged) return base::Fail(judged.error());
  Handshake hs;
  hs.port = *judged;
  if (protocols && !protocols->empty()) {
    hs.protocols = std::move(*protocols);
  } else {
    hs.protocols = {"websocket", "ndjson"};
  }
  return hs;
}

// ---- Finding the node ----

std::optional<std::string> resolve_sidecar_binary_beside(const std::string& exe_path) {
  if (exe_path.empty()) return std::nullopt;
  const fs::path dir = fs::path(exe_path).parent_path();
  if (dir.empty()) return std::nullopt;
  for (const fs::path& candidate :
       {dir / "orv-aarch64-apple-darwin", dir / "orv", dir / "binaries" / "orv-aarch64-apple-darwin"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;  // follows links; a folder is skipped
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    return canonical.string();
  }
  return std::nullopt;
}

std::optional<std::string> resolve_sidecar_binary() {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return resolve_sidecar_binary_beside(self.string());
}

// ---- A node left behind ----

namespace {

// The first bytes of a small file (also of /proc files, which report no
// size); nullopt when it cannot be opened.
std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(4096, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

std::optional<std::string> node_home_for(const base::Environment& env) {
  if (auto h = base::GetVar(env, "ORV_HOME"); h && !base::TrimSpace(*h).empty()) {
    return std::string(base::TrimSpace(*h));
  }
  if (auto h = base::GetVar(env, "HOME"); h && !h->empty()) {
    std::string home = *h;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + "/.orv";
  }
  return std::nullopt;
}

std::optional<int> find_leftover_node(const std::string& home, const std::string& binary) {
  std::error_code ec;
  auto text = ReadSmall(home + "/runtime.json");
  if (!text) return std::nullopt;
  auto v = base::ParseJson(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* pid = v->as_object().if_contains("pid");
  if (pid == nullptr || !pid->is_int64() || pid->get_int64() <= 1 || pid->get_int64() > 1 << 30) return std::nullopt;
  const int n = static_cast<int>(pid->get_int64());
  if (::kill(n, 0) != 0) return std::nullopt;
  // Only this shell's own node program: a pid reused by anything else, or
  // a node of another build, is never touched.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(n) + "/exe", ec);
  if (ec) return std::nullopt;
  const fs::path want = fs::canonical(binary, ec);
  if (ec || exe != want) return std::nullopt;
  return n;
}

namespace {

// Whether a process that is not our child has ended (a zombie counts: its
// adopter reaps it).
bool ProcessEnded(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

// SIGTERM, up to grace for the node's own shutdown, then SIGKILL; true once
// it has ended.
bool StopLeftover(int pid, milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto until = SteadyClock::now() + grace;
  while (!ProcessEnded(pid)) {
    if (SteadyClock::now() >= until) {
      ::kill(pid, SIGKILL);
      const auto hard = SteadyClock::now() + milliseconds(5000);
      while (!ProcessEnded(pid)) {
        if (SteadyClock::now() >= hard) return false;
        std::this_thread::sleep_for(milliseconds(20));
      }
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace

// ---- The handshake reader ----

namespace {

// What the reader thread shares with the channel's owner.
struct HandshakeState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;
  bool abandoned = false;
  bool finished = false;  // the reader ended (with or without a result)
  bool output_closed = false;  // after a good line: both streams ended
  std::string last_err_line;   // set with output_closed
};

void CloseFd(int& fd);

}  // namespace

// The reader thread and its owner: letting go of the channel wakes the
// reader (it stops reading, closes its descriptors and calls no notice) and
// joins it.
class HandshakeChannel {
 public:
  std::shared_ptr<HandshakeState> st = std::make_shared<HandshakeState>();
  int wake_r = -1;  // the reader's end
  int wake_w = -1;  // closed by the owner: the reader ends
  std::thread reader;

  HandshakeChannel() = default;
  HandshakeChannel(const HandshakeChannel&) = delete;
  HandshakeChannel& operator=(const HandshakeChannel&) = delete;
  ~HandshakeChannel() {
    CloseFd(wake_w);  // the reader sees the end of the wake pipe
    if (reader.joinable()) {
      if (reader.get_id() == std::this_thread::get_id()) {
        // Dropped from the reader's own notice: it returns right after, and
        // no one else can join it.
        reader.detach();
      } else {
        reader.join();
      }
    }
    CloseFd(wake_r);
  }
};

namespace {

// Keeps the last bytes of a stream, enough for its last line.
constexpr std::size_t kErrTailBytes = 4096;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there from fd; false at end of stream or on an error (the
// descriptor is then closed).
bool Pump(int& fd, std::string* keep_tail) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (keep_tail != nullptr) {
        keep_tail->append(buf, static_cast<std::size_t>(n));
        if (keep_tail->size() > kErrTailBytes) keep_tail->erase(0, keep_tail->size() - kErrTailBytes);
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    CloseFd(fd);
    return false;
  }
}

// The last non-empty line of a stream's tail, trimmed, as valid UTF-8.
std::string LastLine(std::string_view tail) {
  for (;;) {
    const std::string_view t = base::TrimSpace(tail);
    if (t.empty()) return "";
    const auto lf = t.rfind('\n');
    const std::string_view last = base::TrimSpace(lf == std::string_view::npos ? t : t.substr(lf + 1));
    if (!last.empty()) return base::ToValidUtf8(last);
    tail = t.substr(0, lf);
  }
}

void Deliver(const std::shared_ptr<HandshakeState>& ch, std::optional<base::Result<std::string>> r,
             bool* keep_reading) {
  std::lock_guard lk(ch->mu);
  *keep_reading = !ch->abandoned;
  if (r && !ch->abandoned) ch->result = std::move(*r);
  ch->finished = true;
  ch->cv.notify_all();
}

void ReaderMain(std::shared_ptr<HandshakeState> ch, int out_fd, int err_fd, int wake_fd, std::size_t limit,
                std::function<void(const std::string&)> on_closed) {
  std::string got;  // at most limit + 1 bytes of standard output
  std::string err_tail;
  std::optional<base::Result<std::string>> result;
  auto released = [&] {
    // The owner let go: nobody waits for anything more.
    CloseFd(out_fd);
    CloseFd(err_fd);
    std::lock_guard lk(ch->mu);
    ch->abandoned = true;
    ch->finished = true;
    ch->cv.notify_all();
  };
  while (!result) {
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = pollfd{wake_fd, POLLIN, 0};
    p[n++] = pollfd{out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = pollfd{err_fd, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      result = base::FailText(std::string("failed reading sidecar handshake: ") + std::strerror(errno));
      break;
    }
    if (p[0].revents != 0) return released();
    if (n > 2 && p[2].revents != 0) Pump(err_fd, &err_tail);
    if (p[1].revents == 0) continue;
    char buf[8192];
    const std::size_t want = std::min(sizeof buf, limit + 1 - got.size());
    ssize_t r = ::read(out_fd, buf, want);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::FailText(std::string("failed reading sidecar handshake: ") + std::strerror(errno));
      break;
    }
    if (r == 0) {
      if (got.empty()) {
        // The node says on standard error why it ended: keep reading that a
        // moment longer for its last line.
        const auto until = SteadyClock::now() + milliseconds(500);
        while (err_fd >= 0) {
          const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
          if (left.count() <= 0) break;
          pollfd e{err_fd, POLLIN, 0};
          if (::poll(&e, 1, static_cast<int>(left.count())) <= 0) break;
          if (!Pump(err_fd, &err_tail)) break;
        }
        std::string text = "sidecar exited before emitting handshake line";
        if (std::string last = LastLine(err_tail); !last.empty()) text += ": " + last;
        result = base::FailText(std::move(text));
        break;
      }
      result = got;  // a last line without its line feed
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
    if (auto lf = got.find('\n'); lf != std::string::npos) {
      got.resize(lf + 1);
      result = got;
    } else if (got.size() > limit) {
      result = got;  // judged below
    }
  }

  if (*result) {
    if ((*result)->size() > limit) {
      result = base::FailText("sidecar handshake exceeded maximum " + std::to_string(limit) + " bytes");
    } else if (!base::ValidUtf8(**result)) {
      result = base::FailText("sidecar handshake contained invalid UTF-8");
    }
  }
  const bool good = result->has_value();
  bool keep_reading = false;
  Deliver(ch, std::move(result), &keep_reading);
  if (!good || !keep_reading) {
    CloseFd(out_fd);
    CloseFd(err_fd);
    return;
  }
  // Drain both streams to their end, so a talkative node never blocks on a
  // full pipe. Blocking reads: no CPU while the node is quiet.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd p[3];
    nfds_t n = 0;
    int* fds[3];
    fds[n] = nullptr;
    p[n++] = pollfd{wake_fd, POLLIN, 0};
    for (int* fd : {&out_fd, &err_fd}) {
      if (*fd < 0) continue;
      fds[n] = fd;
      p[n++] = pollfd{*fd, POLLIN, 0};
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) return released();
    for (nfds_t i = 1; i < n; ++i) {
      if (p[i].revents != 0) Pump(*fds[i], fds[i] == &err_fd ? &err_tail : nullptr);
    }
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  std::string last = LastLine(err_tail);
  {
    std::lock_guard lk(ch->mu);
    ch->output_closed = true;
    ch->last_err_line = last;
  }
  if (on_closed) on_closed(last);
}

}  // namespace

base::Result<std::shared_ptr<HandshakeChannel>> read_handshake_bounded(
    int out_fd, int err_fd, std::size_t limit, std::function<void(const std::string&)> on_closed) {
  auto ch = std::make_shared<HandshakeChannel>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int err = errno;
    CloseFd(out_fd);
    CloseFd(err_fd);
    return base::FailText(std::string("failed to start sidecar handshake reader: ") + std::strerror(err));
  }
  ch->wake_r = wake[0];
  ch->wake_w = wake[1];
  auto reader = base::StartThread("sidecar handshake reader",
                                  [st = ch->st, out_fd, err_fd, wake_fd = wake[0], limit,
                                   on_closed = std::move(on_closed)] {
                                    ReaderMain(st, out_fd, err_fd, wake_fd, limit, on_closed);
                                  });
  if (!reader) {
    CloseFd(out_fd);
    CloseFd(err_fd);
    return base::FailText("failed to start sidecar handshake reader: " + reader.error().message());
  }
  ch->reader = std::move(*reader);
  return ch;
}

std::optional<base::Result<std::string>> WaitHandshake(const std::shared_ptr<HandshakeChannel>& channel,
                                                       milliseconds limit) {
  HandshakeState& st = *channel->st;
  std::unique_lock lk(st.mu);
  st.cv.wait_for(lk, limit, [&] { return st.finished; });
  if (st.result) return std::move(*st.result);
  st.abandoned = true;
  return std::nullopt;
}

// ---- The published endpoint ----

PublishedEndpoint::View PublishedEndpoint::get() const {
  std::lock_guard lk(mu_);
  return View{endpoint_, starting_ > 0};
}

PublishedEndpoint::View PublishedEndpoint::wait_settled(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return starting_ == 0 || endpoint_.has_value(); });
  return View{endpoint_, starting_ > 0};
}

void PublishedEndpoint::set_endpoint(std::optional<SidecarEndpoint> endpoint) {
  {
    std::lock_guard lk(mu_);
    endpoint_ = std::move(endpoint);
  }
  cv_.notify_all();
}

void PublishedEndpoint::begin_start() {
  std::lock_guard lk(mu_);
  ++starting_;
}

void PublishedEndpoint::end_start() {
  {
    std::lock_guard lk(mu_);
    if (starting_ > 0) --starting_;
  }
  cv_.notify_all();
}

namespace {

// Marks a start as under way on the board for the life of one call.
class StartMark {
 public:
  explicit StartMark(PublishedEndpoint& board) : board_(board) { board_.begin_start(); }
  ~StartMark() { board_.end_start(); }
  StartMark(const StartMark&) = delete;
  StartMark& operator=(const StartMark&) = delete;

 private:
  PublishedEndpoint& board_;
};

}  // namespace

// ---- The supervisor ----

SidecarSupervisor::SidecarSupervisor(SupervisorOptions opts) : opts_(std::move(opts)) {}

SidecarSupervisor::~SidecarSupervisor() { stop(); }

base::Result<SidecarConnectionInfo> SidecarSupervisor::start() {
  StartMark mark(*published_);
  stop();
  const auto path = opts_.resolve_binary ? opts_.resolve_binary() : resolve_sidecar_binary();
  if (!path) {
    std::string text = "orv sidecar binary not found; build with cmake --build --preset default";
    last_error_ = text;
    return base::FailText(std::move(text));
  }
  return start_with_binary_timeout(*path, opts_.handshake_timeout);
}

base::Result<SidecarConnectionInfo> SidecarSupervisor::FailStart(std::string text,
                                                                 std::unique_ptr<base::Process> child) {
  if (child) {
    child->Signal(SIGKILL);
    child->Wait();
  }
  last_error_ = text;
  mode_ = AppServerMode::kLocalOnly;
  return base::FailText(std::move(text));
}

base::Result<SidecarConnectionInfo> SidecarSupervisor::start_with_binary_timeout(const std::string& path,
                                                                                 milliseconds limit) {
  StartMark mark(*published_);
  stop();
  auto bytes = opts_.token_bytes ? opts_.token_bytes() : base::Result<std::string>(base::RandomBytes(32));
  if (!bytes) return base::FailText("failed to generate 32-byte local token: " + bytes.error().message());
  std::string token = base::Base64Std(*bytes);

  // The token goes into the child's environment only.
  base::ProcessOptions po;
  po.env = opts_.env ? *opts_.env : base::CurrentEnvironment();
  base::SetVar(po.env, "LOCAL_TOKEN", token);
  // A bare name would be looked up on PATH: the node is the file at path.
  po.argv = {path.find('/') == std::string::npos ? "./" + path : path, "serve", "--desktop-sidecar"};
  // The node never outlives the shell, however the shell ends (a crash, a
  // SIGKILL, a lost display): a node left behind would hold the home and
  // keep the next shell's node from starting. Every start runs on a thread
  // that lives as long as the shell (the caller's pool, or the main thread).
  po.die_with_parent = true;
  auto started = base::Process::Start(std::move(po));
  if (!started) {
    return FailStart("failed to spawn orv sidecar '" + path + "': " + started.error().message(), nullptr);
  }
  std::unique_ptr<base::Process> child = std::move(*started);

  // The reader thread gets its own descriptors, so it never shares the
  // Process's (which close with it).
  int out_fd = child->stdout_fd() >= 0 ? ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  int err_fd = child->stderr_fd() >= 0 ? ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  child->CloseOutput();
  if (out_fd < 0) {
    if (err_fd >= 0) ::close(err_fd);
    return FailStart("orv sidecar stdout handle unavailable", std::move(child));
  }
  // The reader holds only a copy of the owner's notice; it ends when the
  // channel (kept with the running child) is let go.
  std::function<void(const std::string&)> on_closed;
  if (opts_.on_output_closed) {
    on_closed = [notice = opts_.on_output_closed](const std::string&) { notice(); };
  }
  auto channel = read_handshake_bounded(out_fd, err_fd, kMaxHandshakeBytes, std::move(on_closed));
  if (!channel) return FailStart(channel.error().message(), std::move(child));

  auto line = WaitHandshake(*channel, limit);
  if (!line) {
    return FailStart("timed out after " + std::to_string(limit.count() / 1000) +
                         "s waiting for sidecar handshake",
                     std::move(child));
  }
  if (!*line) {
    // The usual reason a node ends at once: one of an earlier shell still
    // holds this home. Named, so the user knows Restart will stop it.
    const auto home = node_home_for(opts_.env ? *opts_.env : base::CurrentEnvironment());
    if (auto left = home ? find_leftover_node(*home, path) : std::nullopt) {
      return FailStart("another orv node is running on this home (pid " + std::to_string(*left) +
                           "); Restart Sidecar stops it and starts the shell's own",
                       std::move(child));
    }
    return FailStart(line->error().message(), std::move(child));
  }
  auto hs = parse_handshake_line(**line);
  if (!hs) return FailStart(hs.error().message(), std::move(child));

  running_ = Running{std::move(token), std::move(hs->protocols), path, std::move(child), hs->port, *channel};
  mode_ = AppServerMode::kLocalOnly;  // the node starts in local_only when run this way
  last_error_.reset();
  Publish();
  return connection_info();
}

void SidecarSupervisor::stop() {
  if (running_) {
    std::unique_ptr<base::Process> child = std::move(running_->child);
    running_.reset();
    Publish();
    // The node's own shutdown (agents, terminals, store) runs on SIGTERM.
    child->Terminate(opts_.stop_grace);
    child->Wait();
  }
  mode_ = AppServerMode::kLocalOnly;
}

base::Result<SidecarConnectionInfo> SidecarSupervisor::restart() {
  StartMark mark(*published_);
  const AppServerMode noted = mode_;
  if (!running_) {
    const auto home = node_home_for(opts_.env ? *opts_.env : base::CurrentEnvironment());
    const auto path = opts_.resolve_binary ? opts_.resolve_binary() : resolve_sidecar_binary();
    if (home && path) {
      if (auto left = find_leftover_node(*home, *path); left && !StopLeftover(*left, opts_.stop_grace)) {
        std::string text = "another orv node is running on this home (pid " + std::to_string(*left) +
                           ") and did not stop";
        last_error_ = text;
        return base::FailText(std::move(text));
      }
    }
  }
  auto started = start();
  if (!started) return started;
  if (noted != AppServerMode::kLocalOnly) {
    if (auto m = set_mode(noted); !m) {
      std::string text = "sidecar restarted in local_only but restoring mode '" + std::string(wire_name(noted)) +
                         "' failed: " + m.error().message();
      last_error_ = text;
      return base::FailText(std::move(text));
    }
  }
  return connection_info();
}

base::Result<AppServerMode> SidecarSupervisor::set_mode(AppServerMode mode) {
  reap_if_exited();
  if (running_) {
    boost::json::object params;
    params["mode"] = wire_name(mode);
    auto r = send_local_rpc(running_->port, running_->token, "appserver.set_mode", params,
                            opts_.set_mode_io_timeout);
    if (!r) return base::Fail(r.error());
  }
  mode_ = mode;
  return mode;
}

void SidecarSupervisor::reap_if_exited(milliseconds wait_for) {
  if (!running_) return;
  std::string last_line;
  bool output_closed = false;
  if (running_->output) {
    HandshakeState& st = *running_->output->st;
    std::lock_guard lk(st.mu);
    output_closed = st.output_closed;
    last_line = st.last_err_line;
  }
  std::optional<int> status;
  if (running_->child->Exited()) {
    status = running_->child->Wait();
  } else if (output_closed && wait_for.count() > 0) {
    status = running_->child->WaitFor(wait_for);
  }
  if (!status) return;
  running_.reset();
  Publish();
  mode_ = AppServerMode::kLocalOnly;
  // How it ended, and the node's last word on standard error (why, when it
  // could say).
  std::string text = "orv sidecar process exited unexpectedly (" + base::ExitText(*status) + ")";
  if (!last_line.empty()) text += ": " + last_line;
  last_error_ = std::move(text);
}

SidecarConnectionInfo SidecarSupervisor::connection_info() {
  reap_if_exited();
  SidecarConnectionInfo info;
  info.mode = mode_;
  info.last_error = last_error_;
  if (running_) {
    const std::string addr = "127.0.0.1:" + std::to_string(running_->port);
    info.running = true;
    info.addr = addr;
    info.port = running_->port;
    info.ws_url = "ws://" + addr + "/v1/ws";
    info.ndjson_url = "http://" + addr + "/v1/ndjson";
    info.token = running_->token;
    info.protocols = running_->protocols;
    info.pid = running_->child->pid();
    info.binary_path = running_->binary_path;
  } else {
    info.protocols = {"websocket", "ndjson"};
    info.binary_path = opts_.resolve_binary ? opts_.resolve_binary() : resolve_sidecar_binary();
  }
  return info;
}

std::optional<SidecarSupervisor::Endpoint> SidecarSupervisor::endpoint() const { return published_->get().endpoint; }

void SidecarSupervisor::Publish() {
  std::optional<Endpoint> now;
  if (running_) now = Endpoint{running_->port, running_->token};
  published_->set_endpoint(std::move(now));
}

}  // namespace orv::desktop
