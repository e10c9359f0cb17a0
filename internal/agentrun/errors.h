// Error identities of the agentrun package, compared with base::Is.
#pragma once

#include "internal/base/error.h"

namespace orv::agentrun {

inline const base::Sentinel ErrUnsupportedAgentKind{"agentrun: unsupported agent kind"};
inline const base::Sentinel ErrPromptContainsNUL{"agentrun: prompt contains NUL byte"};

}  // namespace orv::agentrun
