// Load driver for the emergency stop: time from the hotkey's key press on
// the X display (sent through XTEST) to the node's answer to
// "computer_use.emergency_stop" sent by the shell's stop worker, against a
// plain "node.emergency_stop" request sent straight to the same node in the
// same run. The ratio is the cost of the grab, the dispatch and the worker.
// Uses $DISPLAY, or starts a private Xvfb when it is unset. Runs the orv
// built beside the desktop programs, or the one named by the first argument.
//
//   desktop_stop_bench [path/to/orv] [runs]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core/emergency_stop.h"
#include "desktop/core/local_rpc.h"
#include "desktop/gtk/x11_hotkey.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

// Last: Xlib's macros (Bool, Status, None) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string DefaultOrv() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/orv/orv").string();
}

void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-40s runs %zu  p50 %.2f ms  p99 %.2f ms  min %.2f ms\n", name, v.size(), at(0.5), at(0.99),
              v.front());
}

double P(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// A private Xvfb when no display is given.
std::unique_ptr<orv::base::Process> StartXvfb() {
  orv::base::ProcessOptions po;
  po.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
  po.env = orv::base::CurrentEnvironment();
  auto x = orv::base::Process::Start(std::move(po));
  if (!x) return nullptr;
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{(*x)->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read((*x)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.find('\n') == std::string::npos) return nullptr;
  ::setenv("DISPLAY", (":" + out.substr(0, out.find('\n'))).c_str(), 1);
  return std::move(*x);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string orv = argc > 1 ? argv[1] : DefaultOrv();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  orv::desktop::gtk::PrepareX11Threads();
  std::unique_ptr<orv::base::Process> xvfb;
  if (std::getenv("DISPLAY") == nullptr) {
    xvfb = StartXvfb();
    if (!xvfb) {
      std::fprintf(stderr, "no DISPLAY and no Xvfb\n");
      return 1;
    }
  }

  orv::base::testing::TempDir home("orv-desktop-stop-bench");
  orv::desktop::SupervisorOptions o;
  o.env = orv::base::CurrentEnvironment();
  orv::base::SetVar(*o.env, "ORV_HOME", home.path());
  orv::desktop::DesktopState state(std::move(o));
  {
    auto sup = state.sidecar_supervisor.lock();
    if (auto info = (*sup)->start_with_binary_timeout(orv, std::chrono::milliseconds(5000)); !info) {
      std::fprintf(stderr, "start: %s\n", info.error().message().c_str());
      return 1;
    }
  }
  const auto endpoint = *state.sidecar_endpoint->get().endpoint;
  std::atomic<int> failures{0};
  state.set_event_sink([&](std::string_view event, std::string) {
    if (event == orv::desktop::kEmergencyStopErrorEvent) failures.fetch_add(1);
  });

  std::mutex mu;
  std::condition_variable cv;
  int presses = 0;
  orv::desktop::gtk::X11Hotkey hotkey;
  if (auto h = hotkey.Start([&] {
        (void)orv::desktop::dispatch_emergency_stop(state, orv::desktop::kReasonGlobalHotkey);
        std::lock_guard lk(mu);
        ++presses;
        cv.notify_all();
      });
      !h) {
    std::fprintf(stderr, "%s\n", h.error().message().c_str());
    return 1;
  }
  Display* dpy = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), shift = XKeysymToKeycode(dpy, XK_Shift_L),
                esc = XKeysymToKeycode(dpy, XK_Escape);

  std::vector<double> hotkey_ms, plain_ms, flag_us;
  for (int i = 0; i < runs; ++i) {
    // The hotkey: press to the node's answer, through the worker.
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(dpy, ctrl, True, 0);
    XTestFakeKeyEvent(dpy, shift, True, 0);
    XTestFakeKeyEvent(dpy, esc, True, 0);
    XTestFakeKeyEvent(dpy, esc, False, 0);
    XTestFakeKeyEvent(dpy, shift, False, 0);
    XTestFakeKeyEvent(dpy, ctrl, False, 0);
    XFlush(dpy);
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return presses > i; })) {
        std::fprintf(stderr, "press %d not seen\n", i);
        return 1;
      }
    }
    flag_us.push_back(Ms(Clock::now() - t0) * 1000);
    if (!state.stop_worker().wait_idle(std::chrono::seconds(10))) return 1;
    hotkey_ms.push_back(Ms(Clock::now() - t0));
    (void)orv::desktop::reset_emergency_stop(state);

    // The same node asked directly.
    const auto t1 = Clock::now();
    auto r = orv::desktop::send_local_rpc(endpoint.port, endpoint.token, "node.emergency_stop",
                                          boost::json::object{{"reason", "bench"}});
    if (!r) {
      std::fprintf(stderr, "plain request: %s\n", r.error().message().c_str());
      return 1;
    }
    plain_ms.push_back(Ms(Clock::now() - t1));
  }
  hotkey.Stop();

  // The command's own cost: the flag, the record and the hand-off.
  std::vector<double> dispatch_us, permissions_us;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    (void)orv::desktop::dispatch_emergency_stop(state, "bench");
    dispatch_us.push_back(Ms(Clock::now() - t0) * 1000);
    if (!state.stop_worker().wait_idle(std::chrono::seconds(10))) return 1;
  }
  // The permission report as every status question asks it, with the real
  // questions (an X connection, the session bus when there is one). A
  // connection stays open meanwhile, as the shell's own does: an X server
  // left with no client resets itself, and the next connection waits.
  const orv::desktop::PermissionProbe probe{orv::desktop::gtk::AccessibilityBusAvailable,
                                            orv::desktop::gtk::X11DisplayAvailable};
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    (void)orv::desktop::check_os_permissions(probe);
    permissions_us.push_back(Ms(Clock::now() - t0) * 1000);
  }
  XCloseDisplay(dpy);
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d stops did not reach the node\n", failures.load());
    return 1;
  }
  Report("hotkey press to node answer", hotkey_ms);
  Report("plain node.emergency_stop request", plain_ms);
  std::printf("%-40s p50 %.0f us  p99 %.0f us\n", "hotkey press to halt flag (and event)", P(flag_us, 0.5),
              P(flag_us, 0.99));
  std::printf("%-40s p50 %.0f us  p99 %.0f us\n", "trigger_emergency_stop, call to return", P(dispatch_us, 0.5),
              P(dispatch_us, 0.99));
  std::printf("%-40s p50 %.0f us  p99 %.0f us\n", "permission report with the real questions",
              P(permissions_us, 0.5), P(permissions_us, 0.99));
  std::printf("ratio (hotkey / plain): p50 %.2f  p99 %.2f\n", P(hotkey_ms, 0.5) / P(plain_ms, 0.5),
              P(hotkey_ms, 0.99) / P(plain_ms, 0.99));
  return 0;
}
