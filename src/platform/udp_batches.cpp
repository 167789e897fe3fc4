/*
 * Wraps the batched socket calls and carries segment sizes in SOL_UDP control messages. On the way
 * in, segmentSize looks through a received header for the UDP_GRO size that the kernel attached.
 * On the way out, setSegmentSize writes a UDP_SEGMENT message into a header before that header is
 * passed to send.
 */
#include "platform/udp_batches.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace platform::udp_batches {

bool enableReceiveCoalescing(int descriptor) {
  const int on = 1;
  return ::setsockopt(descriptor, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int receive(int descriptor, mmsghdr* messages, unsigned count) {
  return ::recvmmsg(descriptor, messages, count, MSG_DONTWAIT, nullptr);
}

std::size_t segmentSize(const msghdr& header) {
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    int size = 0;
    // cmsg_len counts the control header too, so taking off CMSG_LEN(0) leaves the payload size,
    // and the copy reads no further than that.
    std::memcpy(&size, CMSG_DATA(control), std::min<std::size_t>(sizeof size, control->cmsg_len - CMSG_LEN(0)));
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

void setSegmentSize(msghdr& header, std::uint16_t size) {
  // The length comes first because CMSG_FIRSTHDR gives null while msg_controllen is smaller than a
  // control header; msg_control must already point to the buffer.
  header.msg_controllen = CMSG_SPACE(sizeof size);
  cmsghdr* control = CMSG_FIRSTHDR(&header);
  control->cmsg_level = SOL_UDP;
  control->cmsg_type = UDP_SEGMENT;
  control->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(control), &size, sizeof size);
}

int send(int descriptor, mmsghdr* messages, unsigned count) {
  return ::sendmmsg(descriptor, messages, count, MSG_DONTWAIT);
}

// EIO: the route's device cannot checksum the segments; EINVAL: a segment does not fit the
// route's MTU, or the socket sends without checksums; the others: a kernel without it.
bool refusedSegmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace platform::udp_batches
