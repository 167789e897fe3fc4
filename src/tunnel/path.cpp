/*
 * Renders a path as text, testing the direct and spare cases first so that relay is what remains.
 */
#include "tunnel/path.h"

namespace tunnel {

std::string Path::description() const {
  if (const auto* direct = asDirect()) return "direct " + direct->address.description();
  if (const auto* spare = asSpare()) return "direct " + spare->socket.description() + " (spare port)";
  return "relay " + asRelay()->server.description();
}

}  // namespace tunnel
