#include "internal/nodestore/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

namespace orv::nodestore {

base::Error ContextError(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (deadline && base::Context::Clock::now() >= *deadline) return ErrDeadlineExceeded;
  return ErrCanceled;
}

namespace sql {
namespace {

// How often a waiter looks at its context while the connection is busy; a
// release wakes it at once.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
// Virtual-machine steps between two looks at the holder's context.
constexpr int kProgressSteps = 1000;

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), in_use_(o.in_use_), bind_rc_(o.bind_rc_) {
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
    return base::Fail(ErrDatabase, sqlite3_errstr(bind_rc_));
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = db_->ErrorFor(rc);
  sqlite3_reset(s_);
  return base::Fail(std::move(err));
}

base::Result<> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return base::Fail(r.error());
    if (!*r) return {};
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

Handle::Handle(Handle&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Handle::~Handle() {
  if (db_ != nullptr) db_->Release();
}

base::Result<Stmt> Handle::Prepare(std::string_view sql_text) {
  std::string key(sql_text);
  auto it = db_->cache_.find(key);
  if (it != db_->cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(db_, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_->db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = db_->ErrorFor(rc);
    sqlite3_finalize(s);
    return base::Fail(std::move(err));
  }
  if (s == nullptr) return base::Fail(ErrDatabase, "empty statement");
  // The same text borrowed twice at once: the second copy is a one-off.
  if (it != db_->cache_.end()) return Stmt(db_, s, nullptr);
  auto [pos, inserted] = db_->cache_.emplace(std::move(key), Database::Cached{s, true});
  (void)inserted;
  return Stmt(db_, s, &pos->second.in_use);
}

base::Result<> Handle::ExecBatch(const std::string& sql_text) {
  int rc = sqlite3_exec(db_->db_, sql_text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(db_->ErrorFor(rc));
  return {};
}

int64_t Handle::Changes() const { return sqlite3_changes64(db_->db_); }

int64_t Handle::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->db_); }

base::Result<Txn> Handle::Begin() {
  auto st = Prepare("BEGIN IMMEDIATE");
  if (!st) return base::Fail(st.error());
  if (auto r = st->Run(); !r) return base::Fail(r.error());
  return Txn(this);
}

void Handle::DetachContext() { db_->ctx_.reset(); }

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
  sqlite3* db = h_->db_->db_;
  // SQLite may already have rolled back (an interrupted write does so).
  if (sqlite3_get_autocommit(db) != 0) return;
  // The rollback itself must not be interrupted by the caller's context.
  std::optional<base::Context> saved;
  saved.swap(h_->db_->ctx_);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  saved.swap(h_->db_->ctx_);
}

// ---- Database ----

Database::~Database() { (void)Close(); }

base::Result<> Database::Open(Database& d, const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::Fail(ErrDatabase, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_progress_handler(db, kProgressSteps, &Database::OnProgress, &d);
  std::lock_guard lk(d.mu_);
  d.db_ = db;
  d.closed_ = false;
  return {};
}

bool Database::open() const {
  std::lock_guard lk(mu_);
  return db_ != nullptr && !closed_;
}

int Database::OnProgress(void* self) {
  auto* d = static_cast<Database*>(self);
  return d->ctx_ && d->ctx_->Done() ? 1 : 0;
}

base::Result<Handle> Database::Acquire(const base::Context& ctx) {
  auto h = AcquireUnless(ctx, nullptr);
  if (!h) return base::Fail(std::move(h).error());
  return std::move(**h);
}

base::Result<std::optional<Handle>> Database::AcquireUnless(
    const base::Context& ctx, const std::function<bool()>& give_up) {
  if (ctx.Done()) return base::Fail(ContextError(ctx));
  std::unique_lock lk(mu_);
  if (closed_ || db_ == nullptr) return base::Fail(ErrClosed);
  const uint64_t ticket = next_ticket_++;
  while (busy_ || serving_ != ticket) {
    if (give_up && give_up()) {
      AbandonLocked(ticket);
      return std::optional<Handle>();
    }
    cv_.wait_until(lk, base::Context::Clock::now() + kWaitPoll);
    if (closed_) {
      AbandonLocked(ticket);
      return base::Fail(ErrClosed);
    }
    if (busy_ || serving_ != ticket) {
      // The context is looked at without our lock held: its own lock and
      // callbacks never meet ours.
      lk.unlock();
      bool done = ctx.Done();
      lk.lock();
      if (done && (busy_ || serving_ != ticket)) {
        AbandonLocked(ticket);
        return base::Fail(ContextError(ctx));
      }
    }
  }
  busy_ = true;
  serving_ = ticket + 1;
  SkipAbandonedLocked();
  lk.unlock();
  ctx_ = ctx;
  // The context may have ended while waiting for the lock.
  if (ctx.Done()) {
    ctx_.reset();
    Release();
    return base::Fail(ContextError(ctx));
  }
  return std::optional<Handle>(Handle(this));
}

void Database::WaitUntil(const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done(); });
}

void Database::SkipAbandonedLocked() {
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

void Database::AbandonLocked(uint64_t ticket) {
  if (ticket == serving_) {
    ++serving_;
    SkipAbandonedLocked();
    cv_.notify_all();  // the next in line may go
  } else if (ticket > serving_) {
    abandoned_.insert(ticket);
  }
}

void Database::Release() {
  ctx_.reset();
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

base::Result<> Database::Close() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !busy_; });
  if (db_ == nullptr) {
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  base::Result<> out;
  if (rc != SQLITE_OK) {
    out = base::Fail(ErrDatabase, sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);  // releases it once nothing else holds it
  }
  db_ = nullptr;
  closed_ = true;
  cv_.notify_all();
  return out;
}

base::Error Database::ErrorFor(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ && ctx_->Done()) return ContextError(*ctx_);
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return base::Error(ErrConstraint).Wrap(msg);
  return base::Error(ErrDatabase).Wrap(msg);
}

}  // namespace sql
}  // namespace orv::nodestore
