// The fixed error identities of the wire package. Validators wrap them with
// detail ("<sentinel>: <detail>"); callers test identity with base::Is.
#pragma once

#include "internal/base/error.h"

namespace orv::orvproto {

inline const base::Sentinel kInvalidJSONRPC{"orvproto: invalid json-rpc"};
inline const base::Sentinel kPermissionDenied{"orvproto: permission denied"};
inline const base::Sentinel kInvalidTransport{"orvproto: invalid transport"};
inline const base::Sentinel kUnknownBoardLane{"orvproto: unknown board lane"};
inline const base::Sentinel kPortBlocked{"orvproto: port blocked"};
inline const base::Sentinel kWorkdirEscapesRoot{"orvproto: workdir escapes root"};
inline const base::Sentinel kInvalidDeviceKey{"orvproto: invalid device key"};
inline const base::Sentinel kInvalidAccountTelemetry{"orvproto: invalid account telemetry"};
inline const base::Sentinel kSecretMaterialRejected{"orvproto: secret material rejected"};
inline const base::Sentinel kInvalidServerURL{"orvproto: invalid server url"};
// A method name no part of the node answers. The one identity of that
// answer: the dispatcher, the service packages and the interface server all
// answer with it (the text is the wire answer, kept as clients know it).
inline const base::Sentinel kUnknownMethod{"runtime: unknown method"};

}  // namespace orv::orvproto
