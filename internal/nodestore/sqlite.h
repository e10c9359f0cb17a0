// A thin RAII layer over the SQLite C API for the node store: one writer
// connection that serialises every write, a small pool of read-only
// connections for statements that only read (each sees the last commit
// through the write-ahead log), and a background connection that checkpoints
// the log on request. Connections are handed out one holder at a time, with
// prepared statements cached per connection and cancellation of waiting and
// running statements through the holder's context.
//
// Private to the nodestore package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/nodestore/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::nodestore {

namespace sql {

class Conn;
class Pool;

// One prepared statement borrowed from the connection's cache. Destruction
// resets it and clears its bindings so the next borrower starts clean.
// Bound text is not copied: it must outlive the statement's execution.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Positional parameters count from 1.
  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, std::string&& v) = delete;  // would dangle

  // Steps once: true when a row is ready, false when done.
  [[nodiscard]] base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] base::Result<> Run();

  int64_t Int(int col) const;
  // Text of a column, embedded NULs kept.
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  bool IsNull(int col) const;

 private:
  friend class Handle;
  Stmt(Conn* c, sqlite3_stmt* s, bool* in_use) : c_(c), s_(s), in_use_(in_use) {}
  Conn* c_;
  sqlite3_stmt* s_;
  bool* in_use_;     // the cache entry's flag; null for a one-off statement
  int bind_rc_ = 0;  // first binding failure, reported by Step
};

class Txn;

// The right to use one connection, held by one caller at a time and given
// back on destruction. Statements run under the context it was acquired
// with; a finished context interrupts them.
class Handle {
 public:
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  ~Handle();

  // A cached statement for a fixed SQL text (prepared on first use).
  [[nodiscard]] base::Result<Stmt> Prepare(std::string_view sql_text);
  // Runs a batch of statements without parameters (schema, pragmas).
  [[nodiscard]] base::Result<> ExecBatch(const std::string& sql_text);
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  // Rows changed by every INSERT, UPDATE and DELETE of this connection since
  // it was opened.
  int64_t TotalChanges() const;
  // BEGIN IMMEDIATE; the transaction rolls back unless committed.
  [[nodiscard]] base::Result<Txn> Begin();

  // Statements from now on ignore the caller's context (steps that must run
  // once the write that matters has succeeded).
  void DetachContext();

 private:
  friend class Pool;
  friend class Txn;
  Handle(Pool* pool, Conn* c) : pool_(pool), c_(c) {}
  Pool* pool_;
  Conn* c_;
};

class Txn {
 public:
  Txn(Txn&& o) noexcept : h_(o.h_), done_(o.done_) { o.done_ = true; }
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();
  [[nodiscard]] base::Result<> Commit();
  void Rollback();

 private:
  friend class Handle;
  explicit Txn(Handle* h) : h_(h) {}
  Handle* h_;
  bool done_ = false;
};

// Connections handed out one holder each. A caller that finds none free
// queues; a connection given back goes straight to the first in the queue,
// and only that waiter is woken. Waiters look at their context every few
// milliseconds and leave the queue when it ends.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Adds an open connection (taken over) to the free ones.
  void Add(std::unique_ptr<Conn> c);
  bool empty() const;
  // Sets the busy handler of every free connection (call while none is held).
  void SetBusyHandler(int (*f)(void*, int));

  // Waits for a free connection until the context ends (its error) or the
  // pool is closed (kClosed); with give_up, returns no handle as soon as
  // give_up (called under the pool's lock) returns true. The waiter sleeps on
  // wake when given (so that others can wake it under the lock, see Notify),
  // else on a condition of its own.
  [[nodiscard]] base::Result<std::optional<Handle>> Acquire(const base::Context& ctx,
                                              const std::function<bool()>& give_up,
                                              std::condition_variable* wake);

  // Runs f under the pool's lock.
  template <class F>
  void WithLock(F&& f) {
    std::lock_guard lk(mu_);
    f();
  }
  // Waits on cv under the pool's lock until done (called under it) is true.
  void WaitUntil(std::condition_variable& cv, const std::function<bool()>& done);

  // Refuses new callers and fails the waiting ones.
  void Shut();
  // Shuts, waits for the holders and closes every connection. The first
  // close error is returned.
  [[nodiscard]] base::Result<> Close();
  bool closed() const;

 private:
  friend class Handle;
  struct Waiter {
    std::condition_variable* cv;
    Conn* granted = nullptr;
  };
  void Release(Conn* c);
  void LeaveLocked(Waiter* w);

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // Close waits on it for the holders
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> free_;
  std::deque<Waiter*> waiters_;  // first come, first served
  std::size_t out_ = 0;          // connections held
  bool closed_ = false;
};

// The node's database: the writer connection, the readers and the
// checkpointer. Thread-safe.
class Database {
 public:
  Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating when missing) the file read-write with foreign keys on:
  // the writer connection.
  [[nodiscard]] static base::Result<> Open(Database& db, const std::string& path);
  // Opens n read-only connections and the checkpointer's connection, each
  // set up with pragmas (a batch of statements). Call once, after the
  // schema exists; without it reads use the writer connection.
  [[nodiscard]] base::Result<> OpenHelpers(int n, const std::string& pragmas);

  // The writer connection: every insert, update, delete and transaction.
  // Waits until it is free, the context ends (its error) or the database is
  // closed (kClosed); waiters are served first come, first served. An
  // already finished context fails at once.
  [[nodiscard]] base::Result<Handle> Acquire(const base::Context& ctx);
  // A read-only connection for statements that only read; it sees the last
  // commit and never waits for the writer.
  [[nodiscard]] base::Result<Handle> AcquireRead(const base::Context& ctx);
  // As Acquire, but gives up its turn and returns no handle as soon as
  // give_up (called under the writer's lock) returns true; sleeps on wake.
  [[nodiscard]] base::Result<std::optional<Handle>> AcquireUnless(const base::Context& ctx,
                                                    const std::function<bool()>& give_up,
                                                    std::condition_variable& wake);
  // Runs f under the writer's lock: for state that give_up predicates read.
  template <class F>
  void WithLock(F&& f) {
    writer_.WithLock(std::forward<F>(f));
  }
  // Waits on cv, without a context, until done (called under the writer's
  // lock) is true. Whoever makes done true notifies cv under that lock.
  void WaitUntil(std::condition_variable& cv, const std::function<bool()>& done);

  // Asks the checkpointer for a TRUNCATE checkpoint of the write-ahead log.
  // Requests made while one is pending are one request. Without helpers the
  // checkpoint runs at once on the caller's handle.
  void RequestCheckpoint(Handle& h);
  // Checkpoints finished by the checkpointer so far (for tests).
  uint64_t CheckpointsDone() const;

  // Stops the checkpointer, waits for the holders, finalises the cached
  // statements and closes every connection. A closed or never opened
  // database closes successfully.
  [[nodiscard]] base::Result<> Close();

  bool open() const;

 private:
  void CheckpointLoop();
  static int FineBusyWait(void*, int count);
  static int CheckpointBusy(void* self, int count);

  Pool writer_;
  Pool readers_;
  std::unique_ptr<Conn> ckpt_conn_;
  std::thread ckpt_thread_;
  mutable std::mutex ckpt_mu_;
  std::condition_variable ckpt_cv_;
  bool ckpt_pending_ = false;
  bool ckpt_stop_ = false;
  std::atomic<bool> ckpt_closing_{false};  // read by the busy handler
  uint64_t ckpt_done_ = 0;
  std::string path_;
};

}  // namespace sql
}  // namespace orv::nodestore
