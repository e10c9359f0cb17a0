// Error identities of the agentrun package, compared with base::Is.
#pragma once

#include "internal/base/error.h"

namespace orv::agentrun {

inline const base::Sentinel kUnsupportedAgentKind{"agentrun: unsupported agent kind"};
inline const base::Sentinel kPromptContainsNUL{"agentrun: prompt contains NUL byte"};


// Errors of the agent engine.
inline const base::Sentinel kSessionAndWorkdirRequired{"agentrun: session_id and workdir required"};
inline const base::Sentinel kEngineClosed{"agentrun: engine closed"};
inline const base::Sentinel kSessionAlreadyRunning{"agentrun: session already running"};
inline const base::Sentinel kSessionNotRunning{"agentrun: session not running"};
// The run's own thread could not be started (wrapped with the reason); the
// session is left in "error" and nothing of the run remains.
inline const base::Sentinel kRunNotStarted{"agentrun: run could not be started"};
// Wrapped with the text of the budget error behind it.
inline const base::Sentinel kAgentBudgetExceeded{"agentrun: budget_exceeded"};
// A step that needs the node store on an engine made without one.
inline const base::Sentinel kStoreRequired{"agentrun: node store required"};

}  // namespace orv::agentrun
