#pragma once

// A STUN Binding Success Response as a server would send it, for tests that play the
// server: one XOR-MAPPED-ADDRESS (IPv4) for the given transaction.

#include "platform/bytes.h"
#include "tunnel/socket_address.h"
#include "tunnel/stun.h"

namespace testing_support {

platform::Bytes bindingResponse(const tunnel::STUN::Transaction& transaction, const tunnel::SocketAddress& mapped);
// The transaction of a Binding Request, or nothing for anything else.
std::optional<tunnel::STUN::Transaction> bindingRequestTransaction(platform::ByteView datagram);

}  // namespace testing_support
