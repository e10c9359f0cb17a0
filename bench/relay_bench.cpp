// Load driver of the relay server: many parties registered at once and
// sealed-envelope traffic forwarded between them on the loopback interface,
// against a bare Beast WebSocket echo server driven by the same clients in
// the same run.
//
//   1. The relay runs in a child process (so its resident memory is its own)
//      with 2 I/O threads, MaxNodes raised to hold every party, the token
//      bucket raised (Burst 1,000,000: the default of 32 then one per second
//      would hold a device to one envelope a second) and the fixed send queue
//      of 8 frames per peer.
//   2. Parties register (JSON-RPC form, 8 at a time: the relay's per-address
//      limit); registrations per second and resident memory per party.
//   3. Half the parties are nodes bound to their own id, half devices, one
//      per node. Each device keeps one envelope in flight to its node, which
//      answers with one to its room: envelopes forwarded per second, copies
//      queued and receivers skipped (full or stopped queues) as the relay
//      counts them, and the relay process's CPU time per forward (steadier
//      than the rates on a machine shared with other work).
//   4. The same clients, as many connections, exchange the same message
//      with the echo server: one hop per message against the relay's two
//      (device to node, node to device).
//
//   relay_bench [--parties N] [--seconds S] [--bytes B] [--server-cpus LIST] [--client-cpus LIST]
//
// --server-cpus pins the relay child and the echo server (LIST as taskset
// takes it: "0-1" or "0,2"), --client-cpus the load driver, so the servers
// and their load do not share cores.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/refserver.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/relayd/relayd.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

unsigned long RaiseOpenFiles() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<unsigned long>(lim.rlim_cur);
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Pins the calling thread (and the threads it starts later) to LIST; an
// empty LIST leaves the affinity as it is.
bool PinTo(const std::string& list) {
  if (list.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(i, end - i);
    const auto dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    i = end + 1;
  }
  return ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

// ---- the relay child ---------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  uint16_t port = 0;
};

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

Child StartRelayChild(int max_nodes, const std::string& cpus) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  Child ch;
  ch.pid = ::fork();
  if (ch.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    if (!PinTo(cpus)) _exit(3);
    RaiseOpenFiles();
    orv::relayd::Server s;
    s.MaxNodes = max_nodes;
    s.Burst = 1000000;
    s.NodeBurst = 1000000;
    if (!s.Start()) _exit(2);
    WriteAll(up[1], s.Addr.substr(s.Addr.rfind(':') + 1) + "\n");
    for (;;) {
      std::string cmd = ReadLine(down[0]);
      if (cmd != "stats") break;
      auto st = s.GetStats();
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      const long cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
      WriteAll(up[1], std::to_string(st.registered) + " " + std::to_string(st.forwarded) + " " +
                          std::to_string(st.skipped) + " " + std::to_string(st.rate_limited) + " " +
                          std::to_string(st.answers_lost) + " " + std::to_string(s.Peers()) + " " +
                          std::to_string(cpu_us) + "\n");
    }
    (void)s.Shutdown(orv::base::Context().WithTimeout(std::chrono::seconds(3)));
    _exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  ch.to_child = down[1];
  ch.from_child = up[0];
  ch.port = static_cast<uint16_t>(std::atoi(ReadLine(ch.from_child).c_str()));
  return ch;
}

struct RelayStats {
  uint64_t registered = 0, forwarded = 0, skipped = 0, rate_limited = 0, answers_lost = 0, peers = 0;
  uint64_t cpu_us = 0;  // the relay process's CPU time (user and system) since it started
};

RelayStats AskStats(const Child& ch) {
  WriteAll(ch.to_child, "stats\n");
  RelayStats r;
  std::sscanf(ReadLine(ch.from_child).c_str(), "%lu %lu %lu %lu %lu %lu %lu", &r.registered, &r.forwarded, &r.skipped,
              &r.rate_limited, &r.answers_lost, &r.peers, &r.cpu_us);
  return r;
}

// ---- clients -------------------------------------------------------------------

std::string Rpc(int id, std::string_view method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + params + "}";
}

std::string Extract(std::string_view json, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":\"";
  auto p = json.find(k);
  if (p == std::string_view::npos) return {};
  p += k.size();
  return std::string(json.substr(p, json.find('"', p) - p));
}

struct Party {
  explicit Party(net::io_context& ioc) : ws(net::make_strand(ioc)) {}
  Ws ws;
  std::string priv, pub, id;
};

net::awaitable<bool> Dial(Party& p, uint16_t port, const std::string& target) {
  auto& tcp_layer = beast::get_lowest_layer(p.ws);
  auto [cec] = co_await tcp_layer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return false;
  tcp_layer.socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await p.ws.async_handshake("127.0.0.1", target, kTuple);
  p.ws.text(true);
  co_return !hec;
}

net::awaitable<std::string> ReadText(Party& p, beast::flat_buffer& buf) {
  buf.consume(buf.size());
  auto [ec, n] = co_await p.ws.async_read(buf, kTuple);
  (void)n;
  if (ec) co_return std::string();
  co_return beast::buffers_to_string(buf.cdata());
}

net::awaitable<bool> Register(Party& p, uint16_t port) {
  if (!co_await Dial(p, port, "/v1/relay")) co_return false;
  beast::flat_buffer buf;
  const std::string reg = Rpc(1, "node.register",
                              R"({"node_id":")" + p.id + R"(","public_key":")" + orv::base::Base64Std(p.pub) + "\"}");
  if (auto [ec, n] = co_await p.ws.async_write(net::buffer(reg), kTuple); ec) co_return false;
  const std::string challenge_reply = co_await ReadText(p, buf);
  auto challenge = orv::base::DecodeBase64Std(Extract(challenge_reply, "challenge"));
  if (!challenge) co_return false;
  auto sig = orv::base::Ed25519Sign(p.priv, *challenge);
  const std::string auth = Rpc(2, "node.auth", R"({"signature":")" + orv::base::Base64Std(*sig) + "\"}");
  if (auto [ec, n] = co_await p.ws.async_write(net::buffer(auth), kTuple); ec) co_return false;
  const std::string ok = co_await ReadText(p, buf);
  co_return ok.find("\"ok\":true") != std::string::npos;
}

struct Counters {
  std::atomic<uint64_t> round_trips{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
};

// A device: one envelope in flight to its node; the node's answer closes
// the round trip. Replies {"forwarded":n} are read and skipped.
net::awaitable<void> Device(Party& p, std::string node_id, std::string envelope_params, Counters& c) {
  beast::flat_buffer buf;
  int id = 10;
  const std::string head = R"({"jsonrpc":"2.0","method":"mesh.envelope","params":)";
  while (!c.stop.load(std::memory_order_relaxed)) {
    const std::string env = Rpc(++id, "mesh.envelope", envelope_params);
    if (auto [ec, n] = co_await p.ws.async_write(net::buffer(env), kTuple); ec) {
      c.errors++;
      co_return;
    }
    for (;;) {
      std::string in = co_await ReadText(p, buf);
      if (in.empty()) {
        c.errors++;
        co_return;
      }
      if (in.starts_with(head)) break;
    }
    c.round_trips.fetch_add(1, std::memory_order_relaxed);
  }
  (void)node_id;
}

// A node bound to its own id: answers every envelope with one to its room.
net::awaitable<void> Node(Party& p, std::string envelope_params, Counters& c) {
  beast::flat_buffer buf;
  const std::string bind = Rpc(1, "mesh.bind", R"({"session_id":")" + p.id + "\"}");
  co_await p.ws.async_write(net::buffer(bind), kTuple);
  (void)co_await ReadText(p, buf);
  const std::string head = R"({"jsonrpc":"2.0","method":"mesh.envelope","params":)";
  int id = 10;
  while (!c.stop.load(std::memory_order_relaxed)) {
    std::string in = co_await ReadText(p, buf);
    if (in.empty()) co_return;
    if (!in.starts_with(head)) continue;
    const std::string env = Rpc(++id, "mesh.envelope", envelope_params);
    if (auto [ec, n] = co_await p.ws.async_write(net::buffer(env), kTuple); ec) co_return;
  }
}

// The echo reference: the same client, one message in flight.
net::awaitable<void> EchoClient(Party& p, std::string message, Counters& c) {
  beast::flat_buffer buf;
  while (!c.stop.load(std::memory_order_relaxed)) {
    if (auto [ec, n] = co_await p.ws.async_write(net::buffer(message), kTuple); ec) {
      c.errors++;
      co_return;
    }
    if ((co_await ReadText(p, buf)).empty()) {
      c.errors++;
      co_return;
    }
    c.round_trips.fetch_add(1, std::memory_order_relaxed);
  }
}

void RunFor(net::io_context& ioc, int threads, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto guard = net::make_work_guard(ioc);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back([&] { ioc.run(); });
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  ioc.stop();
  for (auto& t : ts) t.join();
  ioc.restart();
}

}  // namespace

int main(int argc, char** argv) {
  int parties = 1000;
  int seconds = 5;
  std::size_t bytes = 256;
  std::string server_cpus, client_cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--parties") parties = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--bytes") bytes = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    if (a == "--server-cpus") server_cpus = argv[i + 1];
    if (a == "--client-cpus") client_cpus = argv[i + 1];
  }
  parties -= parties % 2;
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned long nofile = RaiseOpenFiles();
  Child relay = StartRelayChild(parties + 16, server_cpus);
  if (!PinTo(client_cpus)) {
    std::fprintf(stderr, "relay_bench: cannot pin the clients to %s\n", client_cpus.c_str());
    return 2;
  }
  const long rss_empty = RssKiB(relay.pid);
  std::printf("settings: %d parties (%d nodes + %d devices), MaxNodes %d, Burst/NodeBurst 1000000, send queue %zu, "
              "ciphertext %zu B, open files %lu, client threads 2, relay threads 2, server cpus %s, client cpus %s\n",
              parties, parties / 2, parties / 2, parties + 16, orv::relayd::kSendQueue, bytes, nofile,
              server_cpus.empty() ? "any" : server_cpus.c_str(), client_cpus.empty() ? "any" : client_cpus.c_str());

  // Keys first: signing is the clients' cost, not the relay's.
  net::io_context ioc;
  std::vector<std::unique_ptr<Party>> ps;
  for (int i = 0; i < parties; ++i) {
    auto p = std::make_unique<Party>(ioc);
    p->priv = *orv::base::Ed25519Generate();
    p->pub = p->priv.substr(32);
    p->id = orv::base::Hex(p->pub);
    ps.push_back(std::move(p));
  }

  // Registration, 8 at a time.
  std::atomic<int> next{0}, registered{0}, failed{0};
  auto worker = [&]() -> net::awaitable<void> {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= parties) co_return;
      if (co_await Register(*ps[static_cast<std::size_t>(i)], relay.port)) {
        registered++;
      } else {
        failed++;
      }
    }
  };
  const auto reg_start = Clock::now();
  for (int w = 0; w < 8; ++w) net::co_spawn(ioc, worker(), net::detached);
  RunFor(ioc, 2, [&] { return registered + failed >= parties; }, std::chrono::seconds(120));
  const double reg_secs = std::chrono::duration<double>(Clock::now() - reg_start).count();
  const long rss_full = RssKiB(relay.pid);
  auto st0 = AskStats(relay);
  std::printf("registered %d (failed %d) in %.2f s: %.0f registrations/s; relay RSS %ld KiB empty, %ld KiB with %lu "
              "peers: %.1f KiB per party\n",
              registered.load(), failed.load(), reg_secs, registered / reg_secs, rss_empty, rss_full, st0.peers,
              st0.peers ? double(rss_full - rss_empty) / double(st0.peers) : 0.0);

  // Forwarding: device i sends to node i.
  const std::string ct = orv::base::Base64URL(std::string(bytes, 'x'));
  Counters c;
  for (int i = 0; i < parties; i += 2) {
    Party& node = *ps[static_cast<std::size_t>(i)];
    const std::string to_node = R"({"session_id":")" + node.id + R"(","nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + ct + "\"}";
    net::co_spawn(node.ws.get_executor(), Node(node, to_node, c), net::detached);
  }
  RunFor(ioc, 2, [] { return false; }, std::chrono::seconds(1));  // nodes bound
  auto before = AskStats(relay);
  for (int i = 0; i < parties; i += 2) {
    Party& node = *ps[static_cast<std::size_t>(i)];
    Party& dev = *ps[static_cast<std::size_t>(i + 1)];
    const std::string to_node = R"({"session_id":")" + node.id + R"(","nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + ct + "\"}";
    net::co_spawn(dev.ws.get_executor(), Device(dev, node.id, to_node, c), net::detached);
  }
  const auto fwd_start = Clock::now();
  RunFor(ioc, 2, [] { return false; }, std::chrono::seconds(seconds));
  const double fwd_secs = std::chrono::duration<double>(Clock::now() - fwd_start).count();
  auto after = AskStats(relay);
  const long rss_load = RssKiB(relay.pid);
  const uint64_t trips = c.round_trips.load();
  const double fwd_rate = double(after.forwarded - before.forwarded) / fwd_secs;
  const uint64_t copies = after.forwarded - before.forwarded;
  std::printf("relay: %.0f envelopes forwarded/s (%lu copies queued, %lu receivers skipped, %lu rate-limited, %lu "
              "answers lost), %.0f device round trips/s, client errors %lu, relay RSS under load %ld KiB, relay CPU "
              "%.2f us per forward (%.2f cores)\n",
              fwd_rate, copies, after.skipped - before.skipped, after.rate_limited - before.rate_limited,
              after.answers_lost - before.answers_lost, trips / fwd_secs, c.errors.load(), rss_load,
              copies ? double(after.cpu_us - before.cpu_us) / double(copies) : 0.0,
              double(after.cpu_us - before.cpu_us) / 1e6 / fwd_secs);
  ps.clear();
  WriteAll(relay.to_child, "quit\n");
  int status = 0;
  ::waitpid(relay.pid, &status, 0);

  // Reference: bare echo, same clients, as many connections.
  // The echo server's threads take the servers' cores, the clients' the rest.
  PinTo(server_cpus);
  auto echo = orv::bench::StartWsEcho(2);
  PinTo(client_cpus);
  net::io_context eioc;
  std::vector<std::unique_ptr<Party>> es;
  std::atomic<int> connected{0};
  for (int i = 0; i < parties / 2; ++i) {
    es.push_back(std::make_unique<Party>(eioc));
    net::co_spawn(es.back()->ws.get_executor(),
                  [&, p = es.back().get()]() -> net::awaitable<void> {
                    if (co_await Dial(*p, echo->port(), "/")) connected++;
                  },
                  net::detached);
  }
  RunFor(eioc, 2, [&] { return connected >= parties / 2; }, std::chrono::seconds(60));
  const std::string message = Rpc(11, "mesh.envelope", R"({"session_id":")" + std::string(64, 'a') +
                                                           R"(","nonce":"AAAAAAAAAAAAAAAA","ciphertext":")" + ct + "\"}");
  Counters ec;
  for (auto& p : es) net::co_spawn(p->ws.get_executor(), EchoClient(*p, message, ec), net::detached);
  const auto echo_start = Clock::now();
  RunFor(eioc, 2, [] { return false; }, std::chrono::seconds(seconds));
  const double echo_secs = std::chrono::duration<double>(Clock::now() - echo_start).count();
  const double echo_rate = double(ec.round_trips.load()) / echo_secs;
  std::printf("echo: %d connections, %.0f messages echoed/s (errors %lu)\n", connected.load(), echo_rate,
              ec.errors.load());
  std::printf("ratio: relay forwarded envelopes/s to echoed messages/s %.2f (each relay round trip is two "
              "forwards)\n",
              echo_rate > 0 ? fwd_rate / echo_rate : 0.0);
  es.clear();
  return 0;
}
