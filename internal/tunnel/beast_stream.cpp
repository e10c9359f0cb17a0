#include "internal/tunnel/beast_stream.h"

namespace orv::tunnel {

// Compiled once here; users of the two streams only instantiate declarations.
template class BeastMessageStream<PlainWebSocket>;
template class BeastMessageStream<TlsWebSocket>;

}  // namespace orv::tunnel
