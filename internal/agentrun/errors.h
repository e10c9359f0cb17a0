// Error identities of the agentrun package, compared with base::Is.
#pragma once

#include "internal/base/error.h"

namespace orv::agentrun {

inline const base::Sentinel ErrUnsupportedAgentKind{"agentrun: unsupported agent kind"};
inline const base::Sentinel ErrPromptContainsNUL{"agentrun: prompt contains NUL byte"};


// Errors of the agent engine.
inline const base::Sentinel ErrSessionAndWorkdirRequired{"agentrun: session_id and workdir required"};
inline const base::Sentinel ErrEngineClosed{"agentrun: engine closed"};
inline const base::Sentinel ErrSessionAlreadyRunning{"agentrun: session already running"};
inline const base::Sentinel ErrSessionNotRunning{"agentrun: session not running"};
// Wrapped with the text of the budget error behind it.
inline const base::Sentinel ErrAgentBudgetExceeded{"agentrun: budget_exceeded"};
// A step that needs the node store on an engine made without one.
inline const base::Sentinel ErrStoreRequired{"agentrun: node store required"};

}  // namespace orv::agentrun
