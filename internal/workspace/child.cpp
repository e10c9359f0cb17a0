#include "internal/workspace/child.h"

#include <sys/wait.h>

namespace orv::workspace {

base::Environment ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& force) {
  return base::ChildEnvironment(force);
}

base::Result<base::RunResult> RunCommand(const base::Context& ctx, std::vector<std::string> argv,
                                         std::string dir, base::Environment env,
                                         std::chrono::milliseconds timeout, std::size_t max_output,
                                         bool track_descendants) {
  base::RunOptions ro;
  ro.process.argv = std::move(argv);
  ro.process.dir = std::move(dir);
  ro.process.env = std::move(env);
  ro.process.new_process_group = true;
  ro.process.track_descendants = track_descendants;
  ro.process.merge_stderr = true;
  ro.timeout = timeout;
  ro.max_output = max_output;
  ro.ctx = ctx;
  ro.drain_quiet = std::chrono::milliseconds(0);
  return base::Run(std::move(ro));
}

bool Succeeded(const base::RunResult& r) {
  return !r.cancelled && !r.timed_out && r.wait_status >= 0 && WIFEXITED(r.wait_status) &&
         WEXITSTATUS(r.wait_status) == 0;
}

base::Error ProcessError(const base::RunResult& r) {
  if (r.cancelled) return base::Error(base::kCanceled);
  if (r.timed_out) return base::Error(base::kDeadlineExceeded);
  return base::Error(kExitError).WithText(base::ExitText(r.wait_status));
}

}  // namespace orv::workspace
