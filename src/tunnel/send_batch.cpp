/*
 * Collects datagrams and sends them in few system calls, joining runs to one address into
 * segmented messages. queue() appends the bytes to one shared buffer, plan() groups the entries
 * and builds the headers, and send() works through them and empties the batch. The headers point
 * into the batch's own vectors, so nothing may be queued between plan() and the end of sending.
 */
#include "tunnel/send_batch.h"

#include <cerrno>
#include <cstring>

#include "platform/udp_batches.h"

namespace tunnel {
namespace {

namespace udp_batches = platform::udp_batches;
constexpr std::size_t kControlSpace = udp_batches::kControlSpace;

bool sameAddress(const sockaddr_in6& a, const sockaddr_in6& b) {
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

}  // namespace

void SendBatch::queue(platform::ByteView payload, const SocketAddress& to) {
  // An offset rather than a pointer, because the buffer may move as it grows.
  Queued entry{bytes_.size(), payload.size(), {}};
  entry.to.sin6_family = AF_INET6;
  entry.to.sin6_port = htons(to.port);
  std::memcpy(&entry.to.sin6_addr, to.bytes.data(), 16);
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  queued_.push_back(entry);
}

void SendBatch::clear() {
  bytes_.clear();
  queued_.clear();
}

// `next` may join a run that starts with `first` and holds `count` datagrams of `bytes` so
// far: same address, and no longer than the run's segment size. A shorter one ends the run,
// since only the last segment may be short.
bool SendBatch::sameRun(const Queued& first, const Queued& next, std::size_t count, std::size_t bytes) const {
  // With offload_ off nothing joins, so each datagram becomes its own message. An empty datagram
  // also travels alone.
  return offload_ && count < kMaximumRun && bytes + next.length <= kMaximumRunBytes && next.length > 0 &&
         next.length <= first.length && sameAddress(first.to, next.to);
}

void SendBatch::plan(std::size_t from) {
  messages_.clear();
  for (std::size_t i = from; i < queued_.size();) {
    const Queued& first = queued_[i];
    std::size_t count = 1;
    std::size_t bytes = first.length;
    // The length test on the previous datagram ends a run after a short one: 1200, 1200, 500, 1200
    // bytes to one address become a run of three and a single.
    while (i + count < queued_.size() && queued_[i + count - 1].length == first.length &&
           sameRun(first, queued_[i + count], count, bytes)) {
      bytes += queued_[i + count].length;
      ++count;
    }
    messages_.push_back({i, count});
    i += count;
  }
  // All three arrays get their full size before any pointer into them is taken; growing them later
  // would leave the headers dangling.
  headers_.assign(messages_.size(), mmsghdr{});
  vectors_.assign(messages_.size(), iovec{});
  controls_.assign(messages_.size() * kControlSpace, 0);
  for (std::size_t m = 0; m < messages_.size(); ++m) {
    const auto& message = messages_[m];
    Queued& first = queued_[message.first];
    const Queued& last = queued_[message.first + message.count - 1];
    // Queued datagrams lie back to back, so a run is one contiguous span.
    vectors_[m].iov_base = bytes_.data() + first.offset;
    vectors_[m].iov_len = last.offset + last.length - first.offset;
    msghdr& header = headers_[m].msg_hdr;
    header.msg_name = &first.to;
    header.msg_namelen = sizeof first.to;
    header.msg_iov = &vectors_[m];
    header.msg_iovlen = 1;
    if (message.count > 1) {
      header.msg_control = controls_.data() + m * kControlSpace;
      header.msg_controllen = kControlSpace;
      udp_batches::setSegmentSize(header, static_cast<std::uint16_t>(first.length));
    }
  }
}

void SendBatch::send(int descriptor) {
  if (queued_.empty()) return;
  plan(0);
  std::size_t next = 0;
  while (next < headers_.size()) {
    const int sent =
        udp_batches::send(descriptor, headers_.data() + next, static_cast<unsigned>(headers_.size() - next));
    // The call may take only some of the messages; the loop resumes at the first one not taken.
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (messages_[next].count > 1 && udp_batches::refusedSegmentation(error)) {
      // Replans from the first unsent datagram, so nothing already sent is repeated. Each message
      // now holds one datagram, so this branch cannot be entered again, and next restarts because
      // the headers were rebuilt.
      offload_ = false;
      plan(messages_[next].first);
      next = 0;
      continue;
    }
    // Other errors give up this message, with its whole run, so that those behind it still go out.
    ++next;
  }
  clear();
}

}  // namespace tunnel
