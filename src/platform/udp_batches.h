#pragma once

// Linux's batched UDP calls: several datagrams in one system call each way (recvmmsg,
// sendmmsg), and runs of equal-size datagrams to or from one address as one buffer that
// the kernel cuts apart on sending (UDP_SEGMENT) or kept together on receiving (UDP_GRO).
// Every call is non-blocking. The caller owns the message headers and their buffers.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace platform::udp_batches {

// Control space that one message needs for a segment size, either way.
inline constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(int));

// Asks the kernel to keep runs from one sender together on `descriptor`; false where it
// cannot, and datagrams then arrive one by one.
bool enableReceiveCoalescing(int descriptor);
// Reads up to `count` messages; the number read, or -1 with errno (EAGAIN: none queued).
int receive(int descriptor, mmsghdr* messages, unsigned count);
// The segment size of a run that the kernel kept together, or 0 for a single datagram.
std::size_t segmentSize(const msghdr& header);

// Writes the segment size into `header`'s control buffer, which holds kControlSpace bytes.
void setSegmentSize(msghdr& header, std::uint16_t size);
// Sends up to `count` messages; the number sent, or -1 with errno.
int send(int descriptor, mmsghdr* messages, unsigned count);
// Whether a failed send's `error` says that the kernel or the route cannot segment a run
// (and single datagrams would go).
bool refusedSegmentation(int error);

}  // namespace platform::udp_batches
