// The fixed error identities of the wire package. Validators wrap them with
// detail ("<sentinel>: <detail>"); callers test identity with base::Is.
#pragma once

#include "internal/base/error.h"

namespace orv::orvproto {

inline const base::Sentinel ErrInvalidJSONRPC{"orvproto: invalid json-rpc"};
inline const base::Sentinel ErrPermissionDenied{"orvproto: permission denied"};
inline const base::Sentinel ErrInvalidTransport{"orvproto: invalid transport"};
inline const base::Sentinel ErrUnknownBoardLane{"orvproto: unknown board lane"};
inline const base::Sentinel ErrPortBlocked{"orvproto: port blocked"};
inline const base::Sentinel ErrWorkdirEscapesRoot{"orvproto: workdir escapes root"};
inline const base::Sentinel ErrInvalidDeviceKey{"orvproto: invalid device key"};
inline const base::Sentinel ErrInvalidAccountTelemetry{"orvproto: invalid account telemetry"};
inline const base::Sentinel ErrSecretMaterialRejected{"orvproto: secret material rejected"};
inline const base::Sentinel ErrInvalidServerURL{"orvproto: invalid server url"};
// A method name no part of the node answers. The one identity of that
// answer: the dispatcher, the service packages and the interface server all
// answer with it (the text is the wire answer, kept as clients know it).
inline const base::Sentinel ErrUnknownMethod{"runtime: unknown method"};

}  // namespace orv::orvproto
