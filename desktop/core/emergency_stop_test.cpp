/*
 * Runs the emergency stop end to end: a DesktopState starts small shell scripts as its node, and
 * each script reports the address of a loopback HTTP server owned by the test. A stop goes from
 * run_command or dispatch_emergency_stop through the state's worker to that server. The tests look
 * at three places: the returned snapshot, the events the fixture's sink recorded and the request
 * bodies the server kept. Both recordings are filled from other threads and sit behind a mutex.
 * Because the node is told asynchronously, a test waits with WaitBodies or wait_idle before it
 * counts requests or error events.
 */
#include "desktop/core/emergency_stop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/bounded_command.h"
#include "desktop/core/commands.h"
#include "internal/base/testing.h"
#include "internal/base/thread.h"

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A node stand-in on 127.0.0.1 that answers every request with one canned
// status after an optional delay and keeps each request body.
class FakeNodeServer {
 public:
  explicit FakeNodeServer(std::string status_line = "HTTP/1.1 200 OK", std::chrono::milliseconds delay = 0ms)
      : status_line_(std::move(status_line)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces leave sin_port at zero, so the kernel picks a free port and tests running side by
    // side do not collide. getsockname reads the chosen port back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started only once the socket listens: Serve returns on the first failed accept4, so an
    // earlier start could end the thread before any node is asked.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes the blocked accept4 fail, which ends Serve, and the join
  // then succeeds. The descriptor is closed only after the join, so its number cannot be reused
  // while Serve still holds it.
  ~FakeNodeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits until n bodies came in; all bodies so far.
  std::vector<std::string> WaitBodies(std::size_t n, std::chrono::milliseconds limit = 10s) {
    // When the limit runs out this returns what has come in so far, possibly nothing, so callers
    // check the size. The count is cumulative over the server's life, and a limit of zero only
    // looks.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  std::optional<Clock::time_point> first_at() {
    std::lock_guard lk(mu_);
    return first_at_;
  }

 private:
  void Serve() {
    // Takes one connection at a time and sleeps through its delay before the next accept4; further
    // clients wait in the listen backlog meanwhile.
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::size_t body_at = 0, want = 0;
      for (;;) {
        // Tested before each recv, because head and body may arrive in one piece or in several.
        // The body is complete once the buffer holds body_at + want bytes.
        const auto head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". The search is case-sensitive, and stoul stops
          // at the carriage return after the digits. Without the header want stays 0 and the
          // request ends with its head.
          want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          body_at = head_end + 4;
          if (req.size() >= body_at + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        if (!first_at_) first_at_ = Clock::now();
        // If the peer closed before the head was complete, body_at is still 0 and the raw text is
        // kept, so a failing test shows what arrived.
        bodies_.push_back(body_at ? req.substr(body_at, want) : req);
      }
      // Recorded and announced before the delay and the answer: a test can see the request while
      // its sender is still waiting for the response.
      cv_.notify_all();
      std::this_thread::sleep_for(delay_);
      const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"runs_cancelled":0,"terminals_closed":0}})";
      const std::string out = status_line_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string status_line_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::optional<Clock::time_point> first_at_;
  std::thread thread_;
};

struct Event {
  std::string name;
  std::string payload;
};

// A state whose events are recorded, and node programs written as scripts.
class EmergencyStopTest : public ::testing::Test {
 protected:
  EmergencyStopTest() : state_(Options()) {
    // A failed notification is emitted by whichever thread runs it, the worker's or the test's,
    // hence the lock around the list.
    state_.set_event_sink([this](std::string_view name, std::string payload) {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), std::move(payload)});
    });
  }
  static SupervisorOptions Options() {
    SupervisorOptions o;
    // No binary is ever resolved, so the nodes here are the scripts a test hands to
    // start_with_binary_timeout.
    o.resolve_binary = [] { return std::nullopt; };
    o.stop_grace = 200ms;
    return o;
  }
  // A node that waits delay_s seconds, then says it listens on port.
  std::string NodeScript(uint16_t port, const std::string& delay_s = "0") {
    const std::string path = dir_ / "node";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed ("text file busy"). The final exec replaces the shell, so the process
    // the supervisor started is the sleep itself and a kill leaves no child of the shell behind.
    // Each call overwrites the same path.
    std::ofstream(path) << "#!/bin/sh\nsleep " << delay_s << "\necho '{\"type\":\"handshake\",\"addr\":\"127.0.0.1:"
                        << port << "\"}'\nexec sleep 30\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void StartNode(uint16_t port) {
    // The lock is held for the whole start and released on return. The ASSERT below leaves only
    // this helper, not the test that called it.
    auto sup = state_.sidecar_supervisor.lock();
    auto info = (*sup)->start_with_binary_timeout(NodeScript(port), 5000ms);
    ASSERT_TRUE(info) << info.error().message();
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> EventsNamed(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  base::testing::TempDir dir_{"orv-desktop-stop"};
  std::mutex mu_;
  std::vector<Event> events_;
  // Declared last so that it is destroyed first: its worker may still emit into events_ under mu_,
  // and its node was started from a script in dir_.
  DesktopState state_;
};

boost::json::object Obj(const std::string& json) { return boost::json::parse(json).as_object(); }

TEST_F(EmergencyStopTest, StopsCountAndResetKeepsTheRecord) {
  ASSERT_FALSE(state_.emergency_halt->load());
  // The reason is padded with plain spaces in front and a no-break space behind, so the test
  // covers trimming beyond ASCII.
  auto first = run_command(state_, "main", "trigger_emergency_stop", R"({"reason":"  keyboard_shortcut\u00a0"})");
  ASSERT_TRUE(first);
  EXPECT_TRUE(state_.emergency_halt->load());
  auto a = Obj(*first);
  EXPECT_EQ(a.at("active"), true);
  EXPECT_EQ(a.at("hotkey").as_string(), kHotkeyLabel);
  EXPECT_EQ(a.at("trigger_count"), 1);
  EXPECT_EQ(a.at("last_reason"), "keyboard_shortcut");
  const auto now = static_cast<int64_t>(now_unix_ms());
  EXPECT_LE(std::abs(a.at("last_triggered_unix_ms").as_int64() - now), 5000);

  // Bypasses the command but uses the same record, so the count goes on from 1 to 2 and the reason
  // is replaced.
  auto second = Obj(dispatch_emergency_stop(state_, kReasonGlobalHotkey).ToJson());
  EXPECT_EQ(second.at("trigger_count"), 2);
  EXPECT_EQ(second.at("last_reason"), "global_hotkey");

  // Each stop told the page at once, with the snapshot it returned.
  auto stops = EventsNamed(kEmergencyStopEvent);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].payload, *first);
  EXPECT_EQ(Obj(stops[1].payload), second);

  // The reset lowers the flag and turns active off; count, last reason and last time stay as the
  // second stop left them.
  auto reset = run_command(state_, "main", "reset_emergency_stop", "{}");
  ASSERT_TRUE(reset);
  EXPECT_FALSE(state_.emergency_halt->load());
  auto r = Obj(*reset);
  EXPECT_EQ(r.at("active"), false);
  EXPECT_EQ(r.at("trigger_count"), 2);
  EXPECT_EQ(r.at("last_reason"), "global_hotkey");
  EXPECT_EQ(r.at("last_triggered_unix_ms"), second.at("last_triggered_unix_ms"));
  // A reset tells no one; with no node, no stop produced an error either.
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  EXPECT_EQ(Events().size(), 2u);
  // The status record shows the same.
  auto status = run_command(state_, "main", "get_desktop_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_EQ(Obj(*status).at("emergency_stop").as_object(), r);
}

TEST_F(EmergencyStopTest, Reasons) {
  struct Case {
    std::string args;
    std::string want;
  };
  // In the last case 1023 bytes of x and the two bytes of U+00E9 make 1025, one over the limit of
  // 1024. A cut at byte 1024 would split the last character, so it goes entirely and 1023 bytes
  // remain.
  const Case cases[] = {
      {"{}", "operator_button"},
      {R"({"reason":null})", "operator_button"},
      {R"({"reason":""})", "operator_button"},
      {R"({"reason":" \u3000\u00a0\t\n"})", "operator_button"},
      {R"({"reason":"\u3000header_button\u2003"})", "header_button"},
      {R"({"reason":"a b"})", "a b"},
      // Kept to 1 KiB, on a character boundary.
      {R"({"reason":")" + std::string(1023, 'x') + "\\u00e9" + R"("})", std::string(1023, 'x')},
  };
  for (const Case& c : cases) {
    auto r = run_command(state_, "main", "trigger_emergency_stop", c.args);
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(Obj(*r).at("last_reason").as_string(), c.want) << c.args;
  }
  // The preview window cannot stop anything.
  auto refused = run_command(state_, "orv-quib-preview", "trigger_emergency_stop", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused privileged command from non-main webview window 'orv-quib-preview'");
  // In a diagnostic line a reason cannot forge lines, and stays short.
  EXPECT_EQ(reason_for_log("a\r\n[orv-desktop] b\x1b"), "a\\u000d\\u000a[orv-desktop] b\\u001b");
  // The 256 counts the characters kept; the three dots that mark the cut come on top, so 300
  // characters become 259.
  EXPECT_EQ(reason_for_log(std::string(300, 'y')), std::string(256, 'y') + "...");
}

TEST_F(EmergencyStopTest, ReturnsAtOnceAndTheNodeGetsTheExactRequest) {
  // The answer comes 1000 ms after the request is read, five times the 200 ms allowed to dispatch
  // below. A dispatch that waited for the response would miss that bound clearly.
  FakeNodeServer node("HTTP/1.1 200 OK", 1000ms);
  StartNode(node.port());
  const auto t0 = Clock::now();
  auto snap = dispatch_emergency_stop(state_, kReasonTrayMenu);
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(snap.active);
  // The node takes a second to answer; the caller never waits for it.
  EXPECT_LT(took, 200ms);
  auto bodies = node.WaitBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"computer_use.emergency_stop\",\"params\":{\"reason\":\"tray_menu\"}}\n");
  // The body is recorded before the answer is sent, so only an idle worker shows that the response
  // was accepted and no error event is still to come.
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  EXPECT_TRUE(EventsNamed(kEmergencyStopErrorEvent).empty());
  // Stops in a row: each reaches the node.
  for (int i = 0; i < 2; ++i) dispatch_emergency_stop(state_, kReasonGlobalHotkey);
  // Three, because the body from the tray stop is still in the list. The delay separates the last
  // two by about a second, well within the default limit of 10 s.
  EXPECT_EQ(node.WaitBodies(3).size(), 3u);
}

TEST_F(EmergencyStopTest, ReachesTheNodeWhileTheSupervisorIsBusy) {
  FakeNodeServer node;
  StartNode(node.port());
  // Someone holds the supervisor for 800 ms (a mode change, a status
  // question): the stop does not wait for it.
  {
    // Held until the block ends, beyond the wait for the body. A request seen inside the block
    // therefore went out without the supervisor's lock.
    auto held = state_.sidecar_supervisor.lock();
    const auto t0 = Clock::now();
    dispatch_emergency_stop(state_, kReasonGlobalHotkey);
    EXPECT_EQ(node.WaitBodies(1, 800ms).size(), 1u);
    // Serve sets first_at_ before it stores the body, so the value is present once a body was
    // seen.
    EXPECT_LT(*node.first_at() - t0, 800ms);
  }
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  EXPECT_TRUE(EventsNamed(kEmergencyStopErrorEvent).empty());
}

TEST_F(EmergencyStopTest, AStopDuringANodeStartReachesTheNewNode) {
  FakeNodeServer node;
  // The script sleeps 0.8 s before its handshake, which leaves time to raise the stop while the
  // start is still under way.
  const std::string script = NodeScript(node.port(), "0.8");
  // The node child dies with the thread that started it (as the shell's
  // start-up thread lives as long as the shell, so does its node): the
  // starter stays until the test is done.
  std::promise<void> done;
  std::thread starter([&, finished = done.get_future()] {
    {
      auto sup = state_.sidecar_supervisor.lock();
      auto info = (*sup)->start_with_binary_timeout(script, 5000ms);
      EXPECT_TRUE(info) << info.error().message();
    }
    // Waits outside the block that holds the lock: the supervisor is free again while this thread,
    // and with it the node, lives on.
    finished.wait();
  });
  // Wait until the start holds the supervisor.
  for (auto until = Clock::now() + 5s; Clock::now() < until && !state_.sidecar_endpoint->get().starting;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(state_.sidecar_endpoint->get().starting);
  dispatch_emergency_stop(state_, kReasonGlobalHotkey);
  // The new node's address is known only after its handshake, so this body shows that the stop
  // outlasted the start instead of being dropped.
  EXPECT_EQ(node.WaitBodies(1).size(), 1u);
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  done.set_value();
  starter.join();
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  EXPECT_TRUE(EventsNamed(kEmergencyStopErrorEvent).empty());
}

TEST_F(EmergencyStopTest, FailuresAreLoggedAndEmitted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::chrono::milliseconds wait;
    std::string error;
    std::string log_what;
  };
  FakeNodeServer refusing("HTTP/1.1 401 Unauthorized");
  FakeNodeServer slow_start;  // never reached
  std::thread starter;
  // The cases share one state and run in this order: the second replaces the node of the first,
  // and the poisoning comes last because the earlier cases need a usable supervisor.
  const Case cases[] = {
      {"refused", [&] { StartNode(refusing.port()); }, kStopWaitForStart,
       "sidecar IPC returned non-200 status: HTTP/1.1 401 Unauthorized",
       "emergency_stop sidecar RPC 'computer_use.emergency_stop' failed"},
      {"start outlasts the wait",
       [&] {
         const std::string script = NodeScript(slow_start.port(), "2");
         // The script path is captured by value: arrange returns while this thread is still
         // starting the node, and its local string is gone by then.
         starter = std::thread([this, script] {
           auto sup = state_.sidecar_supervisor.lock();
           (void)(*sup)->start_with_binary_timeout(script, 5000ms);
         });
         // Until the earlier node is gone from the board and the new one
         // has not come yet.
         for (;;) {
           const auto view = state_.sidecar_endpoint->get();
           // Both conditions are needed. While the old endpoint is still on the board the stop
           // could go to the refusing node and give that node's error instead of the timeout.
           if (view.starting && !view.endpoint) break;
           std::this_thread::sleep_for(1ms);
         }
       },
       200ms, "sidecar mutex remained contended after 200ms; emergency_stop RPC could not be dispatched",
       "emergency_stop sidecar lock contended"},
      {"poisoned", [&] { state_.sidecar_supervisor.poison_for_test(); }, kStopWaitForStart,
       "sidecar state mutex poisoned; emergency_stop RPC could not be dispatched",
       "emergency_stop sidecar lock poisoned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    {
      std::lock_guard lk(mu_);
      // Cleared after arrange, so the count of one below covers this notification alone.
      events_.clear();
    }
    ::testing::internal::CaptureStderr();
    auto failure = notify_node_of_stop(state_, "op\nforged", c.wait);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, c.error);
    EXPECT_EQ(log, "[orv-desktop] " + c.log_what + " (reason=op\\u000aforged): " + c.error + "\n");
    auto errors = EventsNamed(kEmergencyStopErrorEvent);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "{\"reason\":\"op\\nforged\",\"method\":\"computer_use.emergency_stop\",\"error\":\"" +
                                     c.error + "\",\"timestamp_unix_ms\":" +
                                     std::to_string(failure->timestamp_unix_ms) + "}");
    // The slow start holds the supervisor for about 2 s, far beyond the 200 ms wait. It must be
    // over before the next case touches the supervisor, and an unjoined thread would end the
    // program when destroyed.
    if (starter.joinable()) starter.join();
  }
}

TEST_F(EmergencyStopTest, NoNodeOrADeadNodeGetsNothing) {
  // No node: the flag and the event, nothing else.
  EXPECT_FALSE(notify_node_of_stop(state_, "operator_button"));
  dispatch_emergency_stop(state_, kReasonOperatorButton);
  ASSERT_TRUE(state_.stop_worker().wait_idle(10s));
  // The one event is the stop itself; neither the direct notification nor the queued one added an
  // error.
  EXPECT_EQ(Events().size(), 1u);
  // A node that has died since the last question: recorded, not asked.
  FakeNodeServer node;
  StartNode(node.port());
  const int pid = *(*state_.sidecar_supervisor.lock())->connection_info().pid;
  ::kill(pid, SIGKILL);
  // kill with signal 0 still succeeds for a zombie that its parent has not reaped, so the loop
  // also reads the process state, the field after the closing parenthesis in /proc stat.
  for (auto until = Clock::now() + 5s; Clock::now() < until && ::kill(pid, 0) == 0;) {
    // Until the kernel has it as a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    if (s.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(notify_node_of_stop(state_, "operator_button"));
  EXPECT_TRUE(node.WaitBodies(1, 100ms).empty());
  auto info = (*state_.sidecar_supervisor.lock())->connection_info();
  EXPECT_FALSE(info.running);
  ASSERT_TRUE(info.last_error);
  EXPECT_TRUE(info.last_error->starts_with("orv sidecar process exited unexpectedly")) << *info.last_error;
}

TEST_F(EmergencyStopTest, APoisonedRecordStillStopsEverything) {
  FakeNodeServer node;
  StartNode(node.port());
  // Poisoned before the dispatch, so the snapshot cannot come from the record. The substitute
  // shows it by its null time; the flag, the event and the node's request do not depend on the
  // record.
  state_.emergency_state.poison_for_test();
  auto snap = dispatch_emergency_stop(state_, kReasonTrayMenu);
  EXPECT_EQ(snap.ToJson(), "{\"active\":true,\"hotkey\":\"" + std::string(kHotkeyLabel) +
                               "\",\"trigger_count\":1,\"last_reason\":\"tray_menu\",\"last_triggered_unix_ms\":null}");
  EXPECT_TRUE(state_.emergency_halt->load());
  EXPECT_EQ(EventsNamed(kEmergencyStopEvent).size(), 1u);
  EXPECT_EQ(node.WaitBodies(1).size(), 1u);
  // A reset cannot clear it: the flag stays raised.
  auto reset = run_command(state_, "main", "reset_emergency_stop", "{}");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "emergency stop lock poisoned");
  EXPECT_TRUE(state_.emergency_halt->load());
}

TEST(EmergencyStopWorker, WithoutAThreadTheStopIsSentInline) {
  FakeNodeServer node;
  base::testing::TempDir dir("orv-desktop-stop");
  const std::string script = dir / "node";
  std::ofstream(script) << "#!/bin/sh\necho '{\"type\":\"handshake\",\"addr\":\"127.0.0.1:" << node.port()
                        << "\"}'\nexec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  o.stop_grace = 200ms;
  // An optional lets the state be constructed inside the block where thread starts fail and used
  // after that block. It is declared after the server and so is destroyed before it.
  std::optional<DesktopState> state;
  {
    // The worker's thread cannot start (the handshake reader may, later).
    base::ThreadStartFault fault(0);
    state.emplace(std::move(o));
  }
  {
    auto sup = state->sidecar_supervisor.lock();
    ASSERT_TRUE((*sup)->start_with_binary_timeout(script, 5000ms));
  }
  auto snap = dispatch_emergency_stop(*state, kReasonGlobalHotkey);
  EXPECT_TRUE(snap.active);
  // Sent before dispatch returned.
  EXPECT_EQ(node.WaitBodies(1, 0ms).size(), 1u);
}

}  // namespace
}  // namespace orv::desktop
