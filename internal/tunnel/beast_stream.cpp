#include "internal/tunnel/beast_stream.h"

namespace orv::tunnel {

// Compiled once here; users of the plain stream only instantiate declarations.
template class BeastMessageStream<PlainWebSocket>;

}  // namespace orv::tunnel
