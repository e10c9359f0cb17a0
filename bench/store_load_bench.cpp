// The node store under load, each figure beside its reference in the same run.
//
// BM_BareInsert / BM_StoreAppend: one caller storing events one at a time, as
// an agent run does. The reference is a bare SQLite loop on a file in the
// same folder with the node's settings (WAL, synchronous NORMAL, foreign keys,
// busy timeout 5000 ms, the events table and its index), one insert per
// commit, automatic checkpoints; the store adds the session touch, retention
// and the TRUNCATE checkpoint after every 32nd event. dir:0 is /tmp (a disk
// here), dir:1 is /dev/shm (tmpfs). Counter: events/s.
//
// BM_AppendWhileReading: one appender (an agent run) for two seconds while
// N client threads read the store in a closed loop (a page of 50 events and
// the session list, as a client refreshing a session does). Counters: the
// appender's events/s, the readers' reads/s, and ratio = events/s divided by
// the rate with no readers measured in the same run.
//
// Run: build/release/bench/store_load_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/nodestore/nodestore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orv::nodestore::EventPayload;
using orv::nodestore::Store;

const std::string kPayload =
    R"({"type":"assistant","text":"Looking at src/main.cpp, the loop reads the whole file before )"
    R"(parsing it; streaming it line by line keeps memory flat.","tokens":{"in":1200,"out":64}})";

constexpr int kEvents = 20000;

std::string TempIn(const char* parent) {
  std::string tmpl = std::string(parent) + "/orv-store-load-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

const char* DirOf(int64_t arg) { return arg == 0 ? "/tmp" : "/dev/shm"; }

void Must(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void BM_BareInsert(benchmark::State& st) {
  const std::string dir = TempIn(DirOf(st.range(0)));
  sqlite3* db = nullptr;
  Must(sqlite3_open((dir + "/bare.db").c_str(), &db), db);
  Must(sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; "
                    "PRAGMA synchronous=NORMAL; "
                    "CREATE TABLE session_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                    "session_id TEXT NOT NULL, kind TEXT NOT NULL, payload_json TEXT NOT NULL, "
                    "created_at INTEGER NOT NULL); "
                    "CREATE INDEX idx ON session_events(session_id, seq ASC);",
                    nullptr, nullptr, nullptr),
       db);
  sqlite3_stmt* ins = nullptr;
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO session_events (session_id, kind, payload_json, created_at) "
                          "VALUES ('ses_1', 'message', ?1, ?2)",
                          -1, &ins, nullptr),
       db);
  int64_t n = 0;
  for (auto _ : st) {
    for (int i = 0; i < kEvents; ++i) {
      sqlite3_bind_text(ins, 1, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, i);
      Must(sqlite3_step(ins), db);
      sqlite3_reset(ins);
    }
    n += kEvents;
  }
  st.counters["events/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareInsert)->ArgName("dir")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct StoreRig {
  std::string dir;
  std::unique_ptr<Store> store;
  std::string session;
  std::string project;
  explicit StoreRig(const char* parent) : dir(TempIn(parent)) {
    auto s = Store::Open(dir + "/home");
    if (!s) std::abort();
    store = std::move(*s);
    fs::create_directories(dir + "/project");
    auto ctx = orv::base::Context::Background();
    auto p = store->AddProject(ctx, "bench", dir + "/project", "");
    if (!p) std::abort();
    project = p->ID;
    // A few sessions for the list, one of them the run's.
    for (int i = 0; i < 10; ++i) {
      auto ses = store->CreateSession(ctx, {.ProjectID = p->ID});
      if (!ses) std::abort();
      session = ses->ID;
    }
  }
  ~StoreRig() {
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_StoreAppend(benchmark::State& st) {
  StoreRig rig(DirOf(st.range(0)));
  auto ctx = orv::base::Context::Background();
  int64_t n = 0;
  for (auto _ : st) {
    for (int i = 0; i < kEvents; ++i) {
      if (!rig.store->AppendEvent(ctx, rig.session, "message", EventPayload::Raw(kPayload))) {
        std::abort();
      }
    }
    n += kEvents;
  }
  st.counters["events/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreAppend)->ArgName("dir")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double g_alone = 0;  // events/s with no readers, from the first run

void BM_AppendWhileReading(benchmark::State& st) {
  const int readers = static_cast<int>(st.range(0));
  StoreRig rig("/tmp");
  auto ctx = orv::base::Context::Background();
  // Start at the retention limit, as a long run is.
  for (int i = 0; i < 500; ++i) {
    (void)rig.store->AppendEvent(ctx, rig.session, "message", EventPayload::Raw(kPayload));
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      auto c = orv::base::Context::Background();
      while (!stop.load(std::memory_order_relaxed)) {
        (void)rig.store->ListEvents(c, rig.session, 0, 50);
        (void)rig.store->ListSessions(c, rig.project);
        reads.fetch_add(2, std::memory_order_relaxed);
      }
    });
  }
  int64_t n = 0;
  double secs = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(2);
    while (Clock::now() < until) {
      if (!rig.store->AppendEvent(ctx, rig.session, "message", EventPayload::Raw(kPayload))) {
        std::abort();
      }
      ++n;
    }
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  const double rate = static_cast<double>(n) / secs;
  if (readers == 0) g_alone = rate;
  st.counters["events/s"] = rate;
  st.counters["reads/s"] = static_cast<double>(reads.load()) / secs;
  if (g_alone > 0) st.counters["ratio"] = rate / g_alone;
}
BENCHMARK(BM_AppendWhileReading)->ArgName("readers")->Arg(0)->Arg(1)->Arg(8)->Arg(64)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
