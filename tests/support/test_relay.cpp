/*
 * A single thread receives wrappers, records each sender as its role's latest address and forwards
 * to the other role; introduce() fills the same map from outside, under the same mutex.
 */
#include "support/test_relay.h"

namespace testing_support {

// thread_ is declared last, so the socket, map and flags exist before run() uses them.
TestRelay::TestRelay() : thread_([this] { run(); }) {}

TestRelay::~TestRelay() {
  stopping_.store(true);
  thread_.join();
}

void TestRelay::introduce(platform::ByteView session, std::uint8_t role, const tunnel::SocketAddress& address) {
  std::lock_guard lock(mutex_);
  roles_[{platform::Bytes(session.begin(), session.end()), role}] = address;
}

void TestRelay::run() {
  while (!stopping_.load()) {
    // The timeout bounds how long the destructor's join waits for the stop flag to be seen.
    auto datagram = socket_.receive(std::chrono::milliseconds(50));
    // 19 is the 18-byte prefix (1 + 16 + 1) and at least one byte of datagram.
    if (!datagram || datagram->bytes.size() < 19 || datagram->bytes[0] != 0xF0) continue;
    platform::Bytes session(datagram->bytes.begin() + 1, datagram->bytes.begin() + 17);
    const std::uint8_t role = datagram->bytes[17];
    const std::uint8_t other = role == 0 ? 1 : 0;
    std::optional<tunnel::SocketAddress> target;
    {
      std::lock_guard lock(mutex_);
      roles_[{session, role}] = datagram->sender;
      const auto found = roles_.find({session, other});
      if (found != roles_.end()) target = found->second;
    }
    if (!target) continue;
    socket_.send(datagram->bytes, *target);
    ++forwarded_;
  }
}

}  // namespace testing_support
