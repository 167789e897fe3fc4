/*
 * Tests a UDP socket bound to real loopback ports against plain kernel sockets that play its
 * peers. Each test opens the socket on the fixture's strand with an inbox as its receive callback;
 * the callback stores datagrams under the inbox's mutex while the test thread polls their count.
 * Calls that send, queue or close are posted to the strand and waited for, whereas opening and
 * asking for the port happen directly on the test thread. Tests end by closing the socket while
 * the inbox, to which the callback holds a plain pointer, is still alive.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "support/child_process.h"
#include "tunnel/tunnel_error.h"
#include "tunnel/udp_socket.h"

namespace {

using platform::Bytes;
using tunnel::SocketAddress;
using tunnel::TunnelError;
using tunnel::UDPSocket;

// Collects what a socket receives, from the strand, for the test thread.
struct Inbox {
  std::mutex mutex;
  std::vector<std::pair<Bytes, SocketAddress>> datagrams;

  // The callback captures this inbox by pointer, so the inbox must outlive every delivery: declare
  // it before the socket. The payload arrives as a view, so its bytes are copied into an owned
  // buffer before the callback returns.
  UDPSocket::OnReceive sink() {
    return [this](platform::ByteView payload, const SocketAddress& sender) {
      std::lock_guard lock(mutex);
      datagrams.emplace_back(Bytes(payload.begin(), payload.end()), sender);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return datagrams.size();
  }
  // True means at least `n`, not exactly `n`. A test that must rule out surplus datagrams pauses
  // afterwards and compares the count itself.
  bool waitFor(std::size_t n) {
    return testing_support::waitUntil([&] { return count() >= n; }, std::chrono::seconds(5));
  }
};

// A plain single-family socket standing for a peer.
class PlainSocket {
 public:
  // The local port stays 0 in both branches, so the kernel picks a free one and tests running side
  // by side do not collide. Any family other than AF_INET is treated as IPv6.
  explicit PlainSocket(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {
    if (family == AF_INET) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // A read that gets nothing gives up after five seconds instead of hanging the test run.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Room for a whole batch of datagrams read only after it was sent (tests run as root).
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~PlainSocket() { ::close(fd_); }

  // Reads back the port the kernel chose at bind time. The storage type has room for either
  // family's address, and the result is in host order, which is what sendTo() expects.
  std::uint16_t port() const {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    return family_ == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  // ASSERT_EQ leaves the function with a bare return, so it needs a void function. A failed send
  // therefore ends this helper and marks the test failed, but the calling test runs on.
  void sendTo(std::uint16_t port, const Bytes& payload) const {
    if (family_ == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(payload.size()));
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(port);
      ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(payload.size()));
    }
  }
  // One send of equal-size datagrams (the last may be shorter) that the kernel cuts apart.
  void sendRun(std::uint16_t port, const Bytes& run, std::uint16_t segment) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // iovec has no const form; sendmsg only reads the buffer, so casting the const away changes
    // nothing in `run`.
    iovec vector{const_cast<std::uint8_t*>(run.data()), run.size()};
    // CMSG_SPACE counts the header, the value and the padding, and the alignment lets the CMSG
    // macros treat the bytes as a cmsghdr.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof segment)]{};
    msghdr header{};
    header.msg_name = &to;
    header.msg_namelen = sizeof to;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* option = CMSG_FIRSTHDR(&header);
    // Passed as ancillary data, the segment size applies to this one call and leaves the socket's
    // later sends alone.
    option->cmsg_level = SOL_UDP;
    option->cmsg_type = UDP_SEGMENT;
    option->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(option), &segment, sizeof segment);
    ASSERT_EQ(::sendmsg(fd_, &header, 0), static_cast<ssize_t>(run.size())) << std::strerror(errno);
  }
  Bytes receive() const {
    // Larger than any UDP payload, so no datagram is cut short here.
    Bytes buffer(65536);
    const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // An error, the timeout included, becomes an empty buffer, which then fails the comparison
    // with the expected payload.
    buffer.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return buffer;
  }

 private:
  int family_;
  int fd_;
};

class UDPSocketTest : public ::testing::Test {
 protected:
  platform::IoPool pool{2};
  // Must stay below `pool`: members are initialised in order of declaration, and this initialiser
  // calls the pool.
  platform::Strand strand = pool.makeStrand();

  // Runs `work` on the socket's strand, as owners do, and waits for it.
  template <typename Work>
  auto onStrand(Work work) {
    // The posted lambda refers to this local task, which works because get() blocks until the task
    // has run. An exception thrown by `work` is rethrown here, on the test thread. Calling this
    // from the strand itself would deadlock, since the posted task could not start while its
    // caller waits.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(strand, [&task] { task(); });
    return result.get();
  }
};

TEST_F(UDPSocketTest, BindsAnEphemeralPortAndRefusesATakenOne) {
  Inbox inbox;
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  EXPECT_NE(socket->port(), 0);
  try {
    // The first socket still holds this port, so the bind must fail. The error text has to start
    // with the call that failed, and the description puts the kind before it.
    UDPSocket::open(socket->port(), strand, inbox.sink());
    ADD_FAILURE() << "bound a taken port";
  } catch (const TunnelError& error) {
    EXPECT_EQ(error.kind(), TunnelError::Case::socket);
    EXPECT_EQ(error.text().rfind("bind: ", 0), 0u) << error.text();
    EXPECT_EQ(error.description().rfind("Socket: bind: ", 0), 0u);
  }
  onStrand([&] { socket->close(); });
}

TEST_F(UDPSocketTest, IPv4PeersAreIPv4MappedAndRepliesReachThem) {
  Inbox inbox;
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  const PlainSocket peer(AF_INET);
  peer.sendTo(socket->port(), platform::toBytes("hello"));
  ASSERT_TRUE(inbox.waitFor(1));
  const SocketAddress sender = inbox.datagrams[0].second;
  EXPECT_TRUE(sender.isIPv4());
  EXPECT_EQ(sender.description(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(onStrand([&] { return socket->send(platform::toBytes("back"), sender); }));
  EXPECT_EQ(peer.receive(), platform::toBytes("back"));
  onStrand([&] { socket->close(); });
}

TEST_F(UDPSocketTest, IPv6PeersAndLargeDatagrams) {
  Inbox inbox;
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  const PlainSocket peer(AF_INET6);
  Bytes large(60000);
  // Multiplying by 7 makes the byte pattern repeat only every 256 bytes, so a copy shifted by a
  // few bytes does not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  peer.sendTo(socket->port(), large);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.datagrams[0].first, large);
  EXPECT_EQ(inbox.datagrams[0].second.description(), "[::1]:" + std::to_string(peer.port()));
  EXPECT_TRUE(onStrand([&] { return socket->send(platform::toBytes("x"), inbox.datagrams[0].second); }));
  EXPECT_EQ(peer.receive(), platform::toBytes("x"));
  onStrand([&] { socket->close(); });
}

TEST_F(UDPSocketTest, EmptyDatagramsAreNeverDelivered) {
  Inbox inbox;
  // Hold the strand so that all three datagrams are queued before the first read.
  std::promise<void> release;
  boost::asio::post(strand, [future = release.get_future().share()] { future.wait(); });
  // The strand is blocked at this point, so the test also relies on open() returning without
  // waiting for the strand.
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  const PlainSocket peer(AF_INET);
  for (const char* text : {"first", "", "third"}) peer.sendTo(socket->port(), platform::toBytes(text));
  release.set_value();
  ASSERT_TRUE(inbox.waitFor(2));
  // Two datagrams are already in; the pause gives a wrongly delivered empty one time to show up
  // before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(inbox.count(), 2u);
  EXPECT_EQ(inbox.datagrams[0].first, platform::toBytes("first"));
  EXPECT_EQ(inbox.datagrams[1].first, platform::toBytes("third"));
  onStrand([&] { socket->close(); });
}

TEST_F(UDPSocketTest, ManyDatagramsArriveInOrder) {
  Inbox inbox;
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  const PlainSocket peer(AF_INET);
  constexpr int kCount = 2000;
  // The index is sent low byte first, 1999 as 0xCF 0x07. One byte would repeat after 256 datagrams
  // and hide a swap of that distance.
  for (int i = 0; i < kCount; ++i) peer.sendTo(socket->port(), Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  ASSERT_TRUE(inbox.waitFor(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(inbox.datagrams[i].first, (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  }
  onStrand([&] { socket->close(); });
}

// Whether this kernel knows segmentation offload at all (4.18 on).
bool kernelOffloads() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int segment = 1000;
  // Setting the option on a throwaway socket is the probe: a kernel that does not know it returns
  // an error.
  const bool known = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  ::close(fd);
  return known;
}

// Datagram `i` of a test: `size` bytes that name it.
Bytes numbered(std::size_t i, std::size_t size) {
  Bytes bytes(size);
  // Datagram 0 starts 0, 1, 2 and datagram 1 starts 31, 32, 33, so neighbours differ at every
  // position.
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
  return bytes;
}

// Queued datagrams arrive exactly as queued, in order, whether runs of equal sizes go out
// through segmentation offload or, where the kernel refuses it (a socket that sends without
// checksums may not offload), one by one after the refused run is sent again.
TEST_F(UDPSocketTest, QueuedDatagramsArriveUnchangedWithAndWithoutOffload) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "offload refused" : "offload as the kernel allows");
    Inbox inbox;
    const auto socket = UDPSocket::open(0, strand, inbox.sink());
    if (refused) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(socket->nativeHandle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    const PlainSocket first(AF_INET);
    const PlainSocket second(AF_INET);
    const auto toFirst = *SocketAddress::parse("127.0.0.1", first.port());
    const auto toSecond = *SocketAddress::parse("127.0.0.1", second.port());
    // Runs broken by a shorter datagram, by a longer one, by another address and by the
    // largest run the kernel takes; sizes from the acknowledgement's to the data's.
    std::vector<std::pair<Bytes, bool>> sent;  // datagram, to the first peer
    const auto add = [&](std::size_t count, std::size_t size, bool toFirstPeer) {
      // The size is read before the element is added, so the numbers run on across the groups,
      // from 0 to 118.
      for (std::size_t i = 0; i < count; ++i) sent.emplace_back(numbered(sent.size(), size), toFirstPeer);
    };
    add(40, 1210, true);
    add(1, 500, true);
    add(3, 39, true);
    add(2, 1210, false);
    add(1, 1400, true);
    // These come to 84,700 bytes, more than one IP packet can carry, so they cannot leave in a
    // single run.
    add(70, 1210, true);
    add(2, 39, false);
    onStrand([&] {
      for (const auto& [datagram, toFirstPeer] : sent) socket->queue(datagram, toFirstPeer ? toFirst : toSecond);
      socket->sendQueued();
    });
    // Each peer's socket keeps its own order, so this checks the order per peer, not between the
    // two.
    for (const auto& [datagram, toFirstPeer] : sent) {
      ASSERT_EQ((toFirstPeer ? first : second).receive(), datagram);
    }
    // Read after the sends, because a refusal only shows once a run has been tried.
    EXPECT_EQ(onStrand([&] { return socket->sendBatch().offloads(); }), !refused && kernelOffloads());
    EXPECT_FALSE(onStrand([&] { return socket->hasQueued(); }));
    onStrand([&] { socket->close(); });
  }
}

// A run that the kernel keeps together on its way in reaches the owner as its datagrams.
TEST_F(UDPSocketTest, RunsKeptTogetherAreCutBackIntoTheirDatagrams) {
  Inbox inbox;
  const auto socket = UDPSocket::open(0, strand, inbox.sink());
  const PlainSocket peer(AF_INET);
  Bytes run;
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < 11; ++i) {
    // Ten datagrams of 1000 bytes and one of 300 make a run of 10,300 bytes, so the cut must also
    // handle a short tail.
    expected.push_back(numbered(i, i == 10 ? 300 : 1000));
    platform::append(run, expected.back());
  }
  peer.sendRun(socket->port(), run, 1000);
  // A separate datagram behind the run shows that the short tail is not joined to what follows.
  peer.sendTo(socket->port(), platform::toBytes("after"));
  expected.push_back(platform::toBytes("after"));
  ASSERT_TRUE(inbox.waitFor(expected.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(inbox.count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(inbox.datagrams[i].first, expected[i]) << i;
  onStrand([&] { socket->close(); });
}

TEST_F(UDPSocketTest, CloseStopsSendingAndReceiving) {
  Inbox inbox;
  std::weak_ptr<UDPSocket> weak;
  std::uint16_t port = 0;
  {
    const auto socket = UDPSocket::open(0, strand, inbox.sink());
    weak = socket;
    port = socket->port();
  }
  // Released by its owner, the socket keeps receiving until it is closed.
  const PlainSocket peer(AF_INET);
  peer.sendTo(port, platform::toBytes("still open"));
  ASSERT_TRUE(inbox.waitFor(1));
  // The lock succeeds only if something other than this test still owns the socket.
  const auto socket = weak.lock();
  ASSERT_TRUE(socket);
  const auto target = *SocketAddress::parse("127.0.0.1", peer.port());
  onStrand([&] {
    socket->close();
    // The second close checks that closing twice does no harm.
    socket->close();
  });
  EXPECT_FALSE(onStrand([&] { return socket->send(platform::toBytes("x"), target); }));
  onStrand([&] {
    // Neither call returns a result; the point is that both can be made after close().
    socket->queue(platform::toBytes("x"), target);
    socket->sendQueued();
  });
  // The port is free again once the descriptor is released.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        // While the old descriptor still holds the port, open() throws; that counts as "not yet"
        // and the wait tries again.
        try {
          const auto again = UDPSocket::open(port, strand, inbox.sink());
          onStrand([&] { again->close(); });
          return true;
        } catch (const TunnelError&) {
          return false;
        }
      },
      std::chrono::seconds(2)));
}

}  // namespace
