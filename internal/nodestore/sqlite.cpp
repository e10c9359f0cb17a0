#include "internal/base/thread.h"
#include "internal/nodestore/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

namespace orv::nodestore {

namespace sql {
namespace {

// How often a waiter looks at its context while the connection is busy; a
// release wakes it at once.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
// Virtual-machine steps between two looks at the holder's context.
constexpr int kProgressSteps = 1000;

}  // namespace

// One SQLite connection with its statement cache and the context of its
// current holder.
class Conn {
 public:
  ~Conn() { (void)Close(); }  // nothing left to report to

  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    std::unique_ptr<Conn> c(new Conn());
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      return base::Fail(kDatabase, msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_progress_handler(db, kProgressSteps, &Conn::OnProgress, c.get());
    c->db_ = db;
    return c;
  }

  base::Result<> Close() {
    if (db_ == nullptr) return {};
    for (auto& [text, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    int rc = sqlite3_close(db_);
    base::Result<> out;
    if (rc != SQLITE_OK) {
      out = base::Fail(kDatabase, sqlite3_errmsg(db_));
      sqlite3_close_v2(db_);  // releases it once nothing else holds it
    }
    db_ = nullptr;
    return out;
  }

  base::Error ErrorFor(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ && ctx_->Done()) return base::ContextError(*ctx_);
    const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return base::Error(kConstraint).Wrap(msg);
    return base::Error(kDatabase).Wrap(msg);
  }

  static int OnProgress(void* self) {
    auto* c = static_cast<Conn*>(self);
    return c->ctx_ && c->ctx_->Done() ? 1 : 0;
  }

  sqlite3* db_ = nullptr;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  // Looked up by the statement's text as given, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;  // holder only
  std::optional<base::Context> ctx_;               // holder only
};

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : c_(o.c_), s_(o.s_), in_use_(o.in_use_), bind_rc_(o.bind_rc_) {
  o.s_ = nullptr;
  o.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *in_use_ = false;
}

Stmt& Stmt::Bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(s_, idx, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int idx, std::string_view v) {
  // A zero-length text must still bind as text, not NULL: give SQLite a
  // valid pointer.
  const char* p = v.data() != nullptr ? v.data() : "";
  int rc = sqlite3_bind_text64(s_, idx, p, v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

base::Result<bool> Stmt::Step() {
  if (bind_rc_ != SQLITE_OK) {
    return base::Fail(kDatabase, sqlite3_errstr(bind_rc_));
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = c_->ErrorFor(rc);
  sqlite3_reset(s_);
  return base::Fail(std::move(err));
}

base::Result<> Stmt::Run() {
  for (;;) {
    ORV_TRY(r, Step());
    if (!r) return {};
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// ---- Handle ----

Handle::Handle(Handle&& o) noexcept : pool_(o.pool_), c_(o.c_) {
  o.pool_ = nullptr;
  o.c_ = nullptr;
}

Handle::~Handle() {
  if (pool_ != nullptr) pool_->Release(c_);
}

base::Result<Stmt> Handle::Prepare(std::string_view sql_text) {
  auto it = c_->cache_.find(sql_text);
  if (it != c_->cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(c_, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(c_->db_, sql_text.data(), static_cast<int>(sql_text.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = c_->ErrorFor(rc);
    sqlite3_finalize(s);
    return base::Fail(std::move(err));
  }
  if (s == nullptr) return base::Fail(kDatabase, "empty statement");
  // The same text borrowed twice at once: the second copy is a one-off.
  if (it != c_->cache_.end()) return Stmt(c_, s, nullptr);
  auto [pos, inserted] = c_->cache_.emplace(std::string(sql_text), Conn::Cached{s, true});
  (void)inserted;
  return Stmt(c_, s, &pos->second.in_use);
}

base::Result<> Handle::ExecBatch(const std::string& sql_text) {
  int rc = sqlite3_exec(c_->db_, sql_text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(c_->ErrorFor(rc));
  return {};
}

int64_t Handle::Changes() const { return sqlite3_changes64(c_->db_); }

int64_t Handle::LastInsertRowid() const { return sqlite3_last_insert_rowid(c_->db_); }

int64_t Handle::TotalChanges() const { return sqlite3_total_changes64(c_->db_); }

base::Result<Txn> Handle::Begin() {
  ORV_TRY(st, Prepare("BEGIN IMMEDIATE"));
  ORV_RETURN_IF_ERROR(st.Run());
  return Txn(this);
}

void Handle::DetachContext() { c_->ctx_.reset(); }

// ---- Txn ----

Txn::~Txn() {
  if (!done_) Rollback();
}

base::Result<> Txn::Commit() {
  done_ = true;
  auto st = h_->Prepare("COMMIT");
  if (!st) {
    Rollback();
    return base::Fail(st.error());
  }
  if (auto r = st->Run(); !r) {
    Rollback();
    return base::Fail(r.error());
  }
  return {};
}

void Txn::Rollback() {
  done_ = true;
  Conn* c = h_->c_;
  // SQLite may already have rolled back (an interrupted write does so).
  if (sqlite3_get_autocommit(c->db_) != 0) return;
  // The rollback itself must not be interrupted by the caller's context.
  std::optional<base::Context> saved;
  saved.swap(c->ctx_);
  sqlite3_exec(c->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  saved.swap(c->ctx_);
}

// ---- Pool ----

Pool::~Pool() { (void)Close(); }  // nothing left to report to

void Pool::SetBusyHandler(int (*f)(void*, int)) {
  std::lock_guard lk(mu_);
  for (Conn* c : free_) sqlite3_busy_handler(c->db_, f, nullptr);
}

void Pool::Add(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  free_.push_back(c.get());
  all_.push_back(std::move(c));
  closed_ = false;
}

bool Pool::empty() const {
  std::lock_guard lk(mu_);
  return all_.empty();
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_ || all_.empty();
}

base::Result<std::optional<Handle>> Pool::Acquire(const base::Context& ctx,
                                                  const std::function<bool()>& give_up,
                                                  std::condition_variable* wake) {
  if (ctx.Done()) return base::Fail(base::ContextError(ctx));
  std::unique_lock lk(mu_);
  if (closed_ || all_.empty()) return base::Fail(kClosed);
  Conn* c = nullptr;
  if (waiters_.empty() && !free_.empty()) {
    c = free_.back();
    free_.pop_back();
    ++out_;
  } else {
    std::condition_variable own;
    Waiter w{wake != nullptr ? wake : &own};
    waiters_.push_back(&w);
    while (w.granted == nullptr) {
      if (give_up && give_up()) {
        LeaveLocked(&w);
        return std::optional<Handle>();
      }
      w.cv->wait_for(lk, kWaitPoll);
      if (w.granted != nullptr) break;
      if (closed_) {
        LeaveLocked(&w);
        return base::Fail(kClosed);
      }
      // The context is looked at without our lock held: its own lock and
      // callbacks never meet ours.
      lk.unlock();
      bool done = ctx.Done();
      lk.lock();
      if (done && w.granted == nullptr) {
        LeaveLocked(&w);
        return base::Fail(base::ContextError(ctx));
      }
    }
    c = w.granted;  // counted as held by whoever gave it
  }
  lk.unlock();
  c->ctx_ = ctx;
  Handle h(this, c);
  // The context may have ended while waiting for the lock.
  if (ctx.Done()) return base::Fail(base::ContextError(ctx));  // h gives it back
  return std::optional<Handle>(std::move(h));
}

void Pool::LeaveLocked(Waiter* w) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == w) {
      waiters_.erase(it);
      return;
    }
  }
}

void Pool::Release(Conn* c) {
  c->ctx_.reset();
  std::lock_guard lk(mu_);
  if (!closed_ && !waiters_.empty()) {
    // Straight to the first waiter: it alone is woken. Notified under the
    // lock, since the waiter's condition may live on its stack.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = c;
    w->cv->notify_all();
    return;
  }
  --out_;
  free_.push_back(c);
  if (out_ == 0) idle_cv_.notify_all();
}

void Pool::WaitUntil(std::condition_variable& cv, const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  cv.wait(lk, [&] { return done(); });
}

void Pool::Shut() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv->notify_all();
}

base::Result<> Pool::Close() {
  Shut();
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return out_ == 0; });
  base::Result<> out;
  for (auto& c : all_) {
    auto r = c->Close();
    if (!r && out) out = std::move(r);
  }
  all_.clear();
  free_.clear();
  return out;
}

// ---- Database ----

Database::Database() = default;

Database::~Database() { (void)Close(); }  // nothing left to report to

base::Result<> Database::Open(Database& d, const std::string& path) {
  ORV_TRY(c, Conn::Open(path));
  d.path_ = path;
  d.writer_.Add(std::move(c));
  return {};
}

base::Result<> Database::OpenHelpers(int n, const std::string& pragmas) {
  auto setup = [&](Conn& c, const std::string& extra) -> base::Result<> {
    std::string text = pragmas + extra;
    int rc = sqlite3_exec(c.db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return base::Fail(c.ErrorFor(rc));
    return {};
  };
  std::vector<std::unique_ptr<Conn>> readers;
  for (int i = 0; i < n; ++i) {
    auto c = Conn::Open(path_);
    if (!c) return base::Fail(std::move(c).error());
    // A statement that would write fails on a reader instead of writing.
    if (auto r = setup(**c, "PRAGMA query_only=ON;"); !r) return r;
    readers.push_back(std::move(*c));
  }
  auto ck = Conn::Open(path_);
  if (!ck) return base::Fail(std::move(ck).error());
  if (auto r = setup(**ck, ""); !r) return r;
  // Waits for a lock look again every 100 us instead of in SQLite's default
  // steps of up to 100 ms, for the same 5 s in all: the checkpointer holds
  // the writer up while it waits for readers, and the writer waits for the
  // checkpointer's short hold of the log, which on a fast disk is far below
  // the default first step of 1 ms.
  // The checkpointer's waits also end when the database closes.
  sqlite3_busy_handler((*ck)->db_, &Database::CheckpointBusy, this);
  writer_.SetBusyHandler(&Database::FineBusyWait);
  for (auto& c : readers) readers_.Add(std::move(c));
  std::lock_guard lk(ckpt_mu_);
  ckpt_conn_ = std::move(*ck);
  ORV_TRY(ckpt, base::StartThread("database checkpointer", [this] { CheckpointLoop(); }));
  ckpt_thread_ = std::move(ckpt);
  return {};
}

bool Database::open() const { return !writer_.closed(); }

base::Result<Handle> Database::Acquire(const base::Context& ctx) {
  auto h = writer_.Acquire(ctx, nullptr, nullptr);
  if (!h) return base::Fail(std::move(h).error());
  return std::move(**h);
}

base::Result<Handle> Database::AcquireRead(const base::Context& ctx) {
  if (readers_.empty()) return Acquire(ctx);
  auto h = readers_.Acquire(ctx, nullptr, nullptr);
  if (!h) return base::Fail(std::move(h).error());
  return std::move(**h);
}

base::Result<std::optional<Handle>> Database::AcquireUnless(const base::Context& ctx,
                                                            const std::function<bool()>& give_up,
                                                            std::condition_variable& wake) {
  return writer_.Acquire(ctx, give_up, &wake);
}

void Database::WaitUntil(std::condition_variable& cv, const std::function<bool()>& done) {
  writer_.WaitUntil(cv, done);
}

void Database::RequestCheckpoint(Handle& h) {
  {
    std::lock_guard lk(ckpt_mu_);
    if (ckpt_stop_) return;  // closing: the writer's close checkpoints
    if (ckpt_conn_ != nullptr) {
      if (!ckpt_pending_) {
        ckpt_pending_ = true;
        ckpt_cv_.notify_one();
      }
      return;
    }
  }
  // Best effort: a checkpoint left undone runs on a later commit or open.
  if (auto st = h.Prepare("PRAGMA wal_checkpoint(TRUNCATE)")) (void)st->Run();
}

int Database::CheckpointBusy(void* self, int count) {
  if (static_cast<Database*>(self)->ckpt_closing_.load()) return 0;
  return FineBusyWait(nullptr, count);
}

int Database::FineBusyWait(void*, int count) {
  // 5 s of waiting in steps of 100 us, counted on the clock: a sleep of
  // 100 us lasts longer than asked, so counting steps alone waited 8 s and
  // more. SQLite calls the handler on the thread that runs the statement,
  // with count 0 at the start of each wait.
  constexpr auto kLimit = std::chrono::seconds(5);
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  if (now - started >= kLimit) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  return 1;
}

uint64_t Database::CheckpointsDone() const {
  std::lock_guard lk(ckpt_mu_);
  return ckpt_done_;
}

void Database::CheckpointLoop() {
  std::unique_lock lk(ckpt_mu_);
  for (;;) {
    ckpt_cv_.wait(lk, [&] { return ckpt_pending_ || ckpt_stop_; });
    if (ckpt_stop_) return;
    ckpt_pending_ = false;
    lk.unlock();
    // Failures are ignored: the next request tries again. Requests made
    // while this runs coalesce into one more run. A passive pass first
    // copies the log into the database without holding up the writer; the
    // TRUNCATE that follows, which holds it, has little left to copy.
    sqlite3_exec(ckpt_conn_->db_, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    sqlite3_exec(ckpt_conn_->db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    lk.lock();
    ++ckpt_done_;
  }
}

base::Result<> Database::Close() {
  // Every waiter fails at once, before the holders are waited for.
  writer_.Shut();
  readers_.Shut();
  {
    std::lock_guard lk(ckpt_mu_);
    ckpt_stop_ = true;
    ckpt_closing_.store(true);
    // A checkpoint waiting for readers is cut short.
    if (ckpt_conn_ != nullptr) sqlite3_interrupt(ckpt_conn_->db_);
  }
  ckpt_cv_.notify_all();
  if (ckpt_thread_.joinable()) ckpt_thread_.join();
  base::Result<> out;
  {
    // Holders may still ask for a checkpoint: they find it stopped.
    std::lock_guard lk(ckpt_mu_);
    if (ckpt_conn_ != nullptr) {
      out = ckpt_conn_->Close();
      ckpt_conn_.reset();
    }
  }
  auto r = readers_.Close();
  if (!r && out) out = std::move(r);
  // The writer closes last, so that its close checkpoints what is left.
  r = writer_.Close();
  if (!r && out) out = std::move(r);
  return out;
}

}  // namespace sql
}  // namespace orv::nodestore
