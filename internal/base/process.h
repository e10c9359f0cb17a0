// The one child-process module: explicit argv and environment, working folder,
// optional own process group, close-on-exec everywhere, output read while the
// child runs, SIGTERM then SIGKILL after a grace period, reaping by the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kNotFoundOnPath{"exec: executable file not found in $PATH"};
inline const Sentinel kTimedOut{"exec: timed out"};
inline const Sentinel kOutputLimit{"exec: output limit exceeded"};
inline const Sentinel kStartFailed{"exec: cannot start"};
inline const Sentinel kStdinClosed{"exec: cannot write to stdin"};

using Environment = std::vector<std::string>;  // "KEY=value" entries

// Makes writes to closed pipes and sockets fail with EPIPE instead of ending
// the process: a no-op SIGPIPE handler (unlike SIG_IGN it is reset by exec, so
// children get the default back). Process::Start calls it; a program may call
// it at start-up. Leaves a handler someone else installed alone.
void HandleSigpipe();

// The current process environment.
Environment CurrentEnvironment();

// Variables that hold the node's own secrets; no child ever inherits them.
inline const std::vector<std::string>& NodeSecretVars() {
  static const std::vector<std::string> names = {"ORV_VAULT_KEY", "LOCAL_TOKEN", "ORV_HUB_SESSION",
                                                 "ORV_RELAY_TICKET"};
  return names;
}

// Whether a variable name (or a "NAME=value" entry) is one of the node's
// secrets.
bool IsNodeSecretVar(std::string_view name_or_entry);

// The environment for a child the node starts: env (the node's own when
// omitted) without the node's secrets and without the names in force, which
// are then appended with their forced values (so no inherited duplicate can
// win).
Environment ChildEnvironment(const Environment& env,
                             const std::vector<std::pair<std::string, std::string>>& force = {});
Environment ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& force = {});
// env without the given variable names.
Environment WithoutVars(const Environment& env, const std::vector<std::string>& names);
std::optional<std::string> GetVar(const Environment& env, std::string_view name);
void SetVar(Environment& env, std::string_view name, std::string_view value);

// Resolves a program name on the PATH of env, skipping empty and relative
// entries; a name with a slash is returned as is if executable. Every failure
// is kNotFoundOnPath, worded as `exec: "name": <reason>`.
[[nodiscard]] Result<std::string> LookPath(std::string_view name, const Environment& env);

struct ProcessOptions {
  // argv[0] is looked up when it has no '/': on the PATH of env, or on the
  // node's PATH when env has none. The child keeps argv[0] as given.
  std::vector<std::string> argv;
  Environment env;                // the child's whole environment (last duplicate wins)
  std::string dir;                // working folder; empty = inherit
  bool new_process_group = false; // setpgid(0,0) in the child
  bool pipe_stdin = false;        // else /dev/null
  bool merge_stderr = false;      // stderr into the stdout pipe
  // Tracks every process the child starts, whatever session or group it
  // moves to: a cgroup of its own where this process can make one (see
  // SetUpProcessTracking), and always a marker in the environment that every
  // descendant inherits. A stop (Pump, Terminate) reaches them all, and they
  // are all killed once the child's loop has ended (Pump::Run) and when the
  // Process ends.
  bool track_descendants = false;
  // The child is killed (SIGKILL) when the thread that started it ends, and
  // so when this process ends in any way, a crash or SIGKILL included. The
  // starting thread must live as long as the child should (Linux ties the
  // signal to the thread). A child whose parent is already gone when it
  // would set this up exits at once. Not with terminal.
  bool die_with_parent = false;
  // Runs the child on a new pseudo-terminal of this window size instead of
  // pipes: the child leads a new session with the terminal as its controlling
  // terminal (so its process id is also its group id) and has the terminal's
  // subordinate side on 0, 1 and 2; pipe_stdin and merge_stderr are ignored.
  // The controlling side is taken with TakeTerminal (for input, the window
  // size and the foreground group); the command's output is read from
  // stdout_fd, a second descriptor of that same side, where a read fails
  // with EIO once every holder of the subordinate side has closed it. The
  // terminal hangs up once both descriptors are closed.
  struct TerminalSize {
    unsigned short cols = 80;
    unsigned short rows = 24;
  };
  std::optional<TerminalSize> terminal;
};

inline const Sentinel kTerminalFailed{"exec: cannot open terminal"};

// Sets the window size of a terminal (either side).
[[nodiscard]] Result<> SetTerminalSize(int fd, unsigned short cols, unsigned short rows);

struct RunOptions;
struct RunResult;
class Pump;

// A running child. Destruction kills the process group (when it has one) and
// reaps the child.
//
// Start fails with kStartFailed ("exec: cannot start: <program>: <reason>")
// when the program cannot be executed or the folder entered, and with
// kNotFoundOnPath when the name is not found. Standard input is /dev/null
// unless piped; all signals have their default action and none is blocked in
// the child; descriptors other than 0-2 are closed.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);

  int pid() const;
  // Pipe descriptors owned by the Process (-1 when not piped); readers use them
  // while the child runs.
  int stdout_fd() const;
  int stderr_fd() const;
  // Writes all bytes to stdin; fails when stdin is closed or not piped, or the
  // child has closed its end. Blocks while the pipe is full.
  [[nodiscard]] Result<> WriteStdin(std::string_view data);
  void CloseStdin();
  // Closes the read ends of the output pipes (after the reader is done with
  // them). Call from the reading thread only.
  void CloseOutput();
  // The controlling side of a terminal child (close-on-exec), handed to the
  // caller, who closes it; -1 without a terminal or once taken.
  int TakeTerminal();

  // True once the child has exited. Does not reap: group signals stay safe
  // until Wait or WaitFor returns a status.
  bool Exited();

  // Sends sig to the child (or its whole group with group=true).
  void Signal(int sig, bool group = false);
  // With track_descendants: kills every process the child has started (and
  // the child itself), whatever group or session they are in, and returns
  // once none is left (or a few seconds have passed). A no-op otherwise.
  void KillDescendants();
  // SIGTERM to the group (or the child) and to every tracked descendant,
  // SIGKILL after grace unless it exited.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(150));
  // Waits for exit and returns the wait status (as from waitpid). Only the
  // owner calls this; it is idempotent.
  int Wait();
  // Waits at most timeout; nullopt when still running.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  friend class Pump;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- tracking every descendant --------------------------------------------------

struct TrackingOptions {
  // A file (in the node home) that records the marker and the cgroup folder,
  // so that the next start can end what this process leaves running. Empty:
  // nothing recorded and nothing ended at start.
  std::string state_file;
  // Become the child subreaper: descendants whose parent has ended are
  // adopted by this process instead of the system's init, so that none can
  // slip away; ReapOrphans reaps them once they exit.
  bool subreaper = true;
  // Give each tracked child a cgroup v2 of its own where this process may
  // make one (inside its own cgroup, named for the marker).
  bool cgroup = true;
};

struct TrackingInfo {
  std::string marker;      // the environment variable tracked processes carry
  std::string cgroup;      // the folder the jobs' cgroups are made in; empty = markers only
  int ended_leftovers = 0; // processes of a previous start that were killed
};

// Sets up the tracking of children started with track_descendants. With a
// state file, first ends what the process that wrote it left running: every
// process of this user that carries its marker, and its job cgroups (only
// cgroups named for that marker are touched); the marker's name is kept
// from the file. Call once, before starting tracked children. Without a call,
// tracking uses a marker of this process alone, without cgroup or subreaper.
[[nodiscard]] Result<TrackingInfo> SetUpProcessTracking(const TrackingOptions& opts);
// Kills every tracked process still running (of every child) and removes
// the job cgroups: for the end of the node.
void EndProcessTracking();
// As subreaper: reaps adopted descendants that have exited, never a child
// a Process owns (its owner reaps it). Returns how many were reaped. Safe
// to call from any thread at any time, e.g. on each SIGCHLD.
int ReapOrphans();

// Exit code of a wait status: the exit status, or 128 + signal number.
int ExitCode(int wait_status);
// How a wait status reads for people: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string ExitText(int wait_status);

struct RunOptions {
  ProcessOptions process;
  std::string stdin_data;                       // written then closed when pipe_stdin
  std::chrono::milliseconds timeout{0};         // 0 = none; on expiry the group is killed
  std::size_t max_output = 0;                   // per stream; 0 = unlimited; extra bytes dropped
  std::optional<Context> ctx;                   // cancellation
  // After the child exits, output quiet this long ends the reading; 0 reads
  // until the pipes end or the drain limit (200 ms after the exit).
  std::chrono::milliseconds drain_quiet{50};
  // Caps of one stream each; a non-zero cap replaces max_output for it.
  std::size_t max_stdout = 0;
  std::size_t max_stderr = 0;
  // Asked before the start (true: nothing is started) and at least every
  // halt_every while the child runs; true stops the child as a cancellation
  // does and the result has halted set. For a flag that nobody signals.
  std::function<bool()> halt;
  std::chrono::milliseconds halt_every{25};
  // On a stop, the time the group gets between its SIGTERM and its SIGKILL;
  // 0 sends the SIGKILL at once.
  std::chrono::milliseconds kill_grace{150};
  // With a process group of its own: once the child has exited, the group
  // gets SIGKILL before the child is reaped, so no descendant outlives the
  // call.
  bool kill_group_on_exit = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;       // ExitCode of the wait status
  bool timed_out = false;
  bool cancelled = false;
  bool out_truncated = false;
  bool err_truncated = false;
  bool halted = false;      // stopped (or never started) because halt said so
  int wait_status = -1;     // as from waitpid; -1 when nothing was started
  std::chrono::steady_clock::duration duration{};  // start to reap
};

// Runs a child to completion, reading both streams while it runs. A child that
// exceeds the timeout is killed (group SIGTERM, SIGKILL after 150 ms) and the
// result has timed_out set; the call never hangs on descendants holding pipes.
//
// On time-out, cancellation or halt the child itself gets SIGKILL at once; its
// group (when it has one) gets SIGTERM, then SIGKILL kill_grace (150 ms) later
// unless its output has ended by then. After the child exits, output is read
// until both pipes end, are quiet for 50 ms, or 200 ms have passed; then they
// are closed. A context already done (or a halt already raised) when Run is
// called starts nothing and returns a result with cancelled (halted) set and
// exit_code -1. Errors are start failures only.
[[nodiscard]] Result<RunResult> Run(RunOptions opts);

// ---- Pump: the event loop of one child ---------------------------------------

// One output stream of a pumped child.
struct PumpStream {
  // Each line without its "\n" or "\r\n" (only the first max_line bytes of a
  // longer line are kept, the rest is read and dropped; a last line without
  // a line feed comes as it is when the stream ends), or with lines=false
  // each chunk as read. Unset: the stream is read and dropped.
  std::function<void(std::string_view)> on_data;
  bool lines = false;
  std::size_t max_line = 0;          // 0 = whole lines
  std::size_t read_bytes = 65536;    // at most this much per read
};

struct PumpOptions {
  PumpStream out, err;
  // Written to a piped stdin by the loop, which closes it after the last
  // byte (or when the child stops reading). Without feed_stdin the stdin
  // stays with the caller (Process::WriteStdin).
  bool feed_stdin = false;
  std::string stdin_data;
  std::chrono::milliseconds timeout{0};  // 0 = none
  std::optional<Context> ctx;            // its end (or deadline) stops the child
  // Stopping: the child gets SIGKILL at once and its group SIGTERM; after
  // grace the group gets SIGKILL. The child is not reaped before, so the
  // group id cannot have passed to anyone else.
  std::chrono::milliseconds grace{150};
  // false: the group's SIGKILL is skipped when the child has exited and its
  // output ended within the grace, and a stop is only started while the
  // child runs. true: a stop is started whenever ctx ends before the loop
  // does, the group always gets its SIGKILL (at once when the child had
  // already exited before ctx ended), and the loop ends only once it has
  // been sent.
  bool kill_group_always = false;
  // After the child exits (or is stopped, whichever comes first), output is
  // read at most this long: descendants may hold the pipes open for ever.
  std::chrono::milliseconds drain{200};
  // With drain_quiet set, output quiet this long after the exit ends the
  // reading earlier.
  std::chrono::milliseconds drain_quiet{0};
  // Once the drain has passed, what the pipes hold at that moment is still
  // read, up to this many bytes per stream; 0 reads nothing more.
  std::size_t late_bytes = 0;
  // Asked on every turn of the loop while the child runs (the loop wakes at
  // least every halt_every for it); true stops the child as when ctx ends,
  // and the result has halted set.
  std::function<bool()> halt;
  std::chrono::milliseconds halt_every{25};
  // Once the child's exit is seen, its group (when it has one) gets SIGKILL
  // before the child is reaped: no descendant outlives the loop.
  bool kill_group_on_exit = false;
  // Called on the loop's thread once the child's exit is seen (before it is
  // reaped).
  std::function<void()> on_exit;
  // Called on the loop's thread once both streams have ended (by their end
  // or the drain), e.g. to close a stdin the caller writes to.
  std::function<void()> on_output_end;
};

struct PumpResult {
  int wait_status = 0;
  bool timed_out = false;
  bool cancelled = false;  // stopped because ctx ended
  bool halted = false;     // stopped because halt said so
  // Each stream reached its end (or failed), rather than the drain limit.
  bool out_at_end = false;
  bool err_at_end = false;
};

// Runs a started child to its end on the calling thread: reads stdout and
// stderr as they come, feeds stdin, watches the child's exit (pidfd), the
// time-out and the context, stops the whole group when asked, drains the
// output for a bounded time after the exit and finally reaps the child.
// Callbacks run on the loop's thread, one at a time.
class Pump {
 public:
  Pump(Process& proc, PumpOptions opts);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  PumpResult Run();

  // Wakes the loop so that a Hold checks its condition again. Any thread.
  void Wake();

  enum class HoldEnd { kReady, kExited, kStopped };
  // From a stdout callback: keeps the loop going (stderr, stdin, exit,
  // time-out, context) while stdout is held, until ready() holds, the child
  // has exited or it is being stopped. Whatever wakes the condition calls
  // Wake.
  HoldEnd Hold(const std::function<bool()>& ready);

  // From a callback: the rest of stdout is read and dropped.
  void DropStdout();
  // Any thread: reading ends at the loop's next turn, as when the drain has
  // run out (what was read is still delivered), and the output descriptors
  // are closed; the loop then only waits for the exit. For a reader that
  // has lost interest, e.g. a terminal being closed.
  void EndOutput();
  // The drain after the exit or stop has run out.
  bool DrainPassed() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace orv::base
