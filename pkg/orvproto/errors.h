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

}  // namespace orv::orvproto
