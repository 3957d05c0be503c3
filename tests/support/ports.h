#pragma once

#include <cstdint>

namespace search::test {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. The kernel
// picks it (bind to port 0), so parallel test processes rarely collide.
std::uint16_t freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool portAcceptsConnections(std::uint16_t port);

}  // namespace search::test
