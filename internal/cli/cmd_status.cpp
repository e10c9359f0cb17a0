// orv status [--json]: the node's status as JSON, from a running daemon when
// one answers, else from a runtime opened in this process. Standard error
// says which of the two answered.
#include <filesystem>

#include "internal/base/files.h"
#include "internal/cli/command.h"
#include "internal/cli/daemon.h"
#include "internal/cli/serve.h"
#include "internal/config/config.h"
#include "internal/runtime/runtime.h"
#include "pkg/orvproto/encode.h"

namespace orv::cli {

base::Result<> CmdStatus(const Args& args, std::ostream& out, std::ostream& err) {
  bool json = true;  // accepted for symmetry; the output is JSON either way
  ORV_TRY(flags, parseCommandFlags(
      "status", args, [&](base::FlagSet& fs) { fs.Bool("json", &json); }, HelpTopic("status"),
      out));
  if (flags.handled) return {};
  if (auto r = NoArguments("status", flags.rest); !r) return r;

  ORV_TRY(home, config::Dir());

  DaemonReply reply = callLocalIPC(home, "status", "");
  if (reply.answered) {
    if (reply.err) return base::Fail(*reply.err);
    err << "status: answered by the running orv serve (pid " << reply.pid << ")\n";
    err.flush();
    return WriteOut(out, reply.result + "\n");
  }

  // A node that serves this home but could not be asked (started without a
  // local token, or its token refused) owns the home: it is only read here,
  // never written, so its live runs and files stay as they are. An
  // unreadable lock counts as held.
  runtime::OpenOptions open_opts;
  {
    auto held = base::FileLock::IsHeld(std::filesystem::path(home) / kServeLockFile);
    open_opts.read_only = !held || *held;
  }
  const bool read_only = open_opts.read_only;
  ORV_TRY(opened, runtime::Runtime::Open(home, std::move(open_opts)));
  std::shared_ptr<runtime::Runtime> rt = opened;
  struct Closer {
    std::shared_ptr<runtime::Runtime> rt;
    ~Closer() { (void)rt->Close(); }  // status was read; nothing to report
  } closer{rt};

  // Encoded as the daemon encodes its answer, so that the same status prints
  // the same text whichever process read it.
  ORV_TRY(text, orvproto::Encode(rt->Status()));
  if (reply.live) {
    err << "status: the running orv serve (pid " << reply.pid
        << ") did not answer; status read in this process\n";
  } else if (read_only) {
    err << "status: a running orv serve holds this node home but could not be asked; "
           "status read in this process\n";
  } else {
    err << "status: no orv serve running; status read in this process\n";
  }
  err.flush();
  return WriteOut(out, text + "\n");
}

}  // namespace orv::cli
