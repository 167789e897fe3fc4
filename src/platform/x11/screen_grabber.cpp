/*
 * Grabs a fixed rectangle of the root window into two buffers by turns and tells whether the two
 * latest pictures differ. The constructor first rejects pixel layouts the rest could not read,
 * then settles once between shared memory and GetImage, and each grab follows that choice. The
 * index of the buffer filled last and the number of grabs tie grabbing and comparing together.
 * Releasing the buffers uses the connection again, so it must outlive the grabber.
 */
#include "platform/x11/screen_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::x11 {

struct ScreenGrabber::Buffer {
  // Shared memory: the segment as mapped here and its id on the server.
  void* address = nullptr;
  xcb_shm_seg_t segment = XCB_NONE;
  // GetImage: the reply, whose data is the image.
  XcbReply<xcb_get_image_reply_t> reply;
  // Points into the shared segment or into the reply's data, whichever the grab used, and owns
  // neither.
  const std::uint8_t* pixels = nullptr;
  xcb_connection_t* connection = nullptr;

  // Copes with a buffer that got only part of the way: each side is released only if it was set
  // up, the server's attachment first and then the mapping here.
  ~Buffer() {
    if (segment != XCB_NONE && connection) xcb_shm_detach(connection, segment);
    if (address) shmdt(address);
  }
};

namespace {

// Checks the root window's depth and visual. With red in 0xff0000, blue in 0x0000ff and the least
// significant byte first, a pixel lies in memory as B, G, R and an unused byte.
void requireSupportedFormat(const XcbConnection& connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  const xcb_screen_t* screen = connection.screen();
  bool thirtyTwoBits = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) thirtyTwoBits = it.data->bits_per_pixel == 32;
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && !visual; xcb_depth_next(&depths))
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual) visual = visuals.data;
  const bool bgrx = visual && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
  if (!thirtyTwoBits || !bgrx || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    throw XcbError("The X display " + connection.displayName() +
                   " has a pixel layout capture does not take (it needs 24-bit TrueColor in 32-bit pixels)");
}

}  // namespace

ScreenGrabber::ScreenGrabber(const XcbConnection& connection, PixelRect area, bool forbidSharedMemory)
    : connection_(connection), area_(area), bytesPerRow_(static_cast<std::size_t>(area.width) * 4) {
  requireSupportedFormat(connection);
  for (auto& buffer : buffers_) {
    buffer = std::make_unique<Buffer>();
    buffer->connection = connection.get();
  }
  if (forbidSharedMemory)
    fallbackReason_ = "shared memory is turned off";
  else if (!connection.hasExtension(&xcb_shm_id))
    fallbackReason_ = "the X server offers no MIT-SHM";
  else
    sharedMemory_ = attachSegments();
}

ScreenGrabber::~ScreenGrabber() = default;

// Both buffers must succeed before shared memory is used. If the second fails, the first stays
// attached but idle until the destructor, and grab() goes through GetImage. An area of 1920 by
// 1080 takes 7680 * 1080 = 8294400 bytes for each segment.
bool ScreenGrabber::attachSegments() {
  xcb_connection_t* c = connection_.get();
  const std::size_t size = bytesPerRow_ * static_cast<std::size_t>(area_.height);
  for (auto& buffer : buffers_) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      fallbackReason_ = std::string("no shared memory segment: ") + std::strerror(errno);
      return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      fallbackReason_ = std::string("cannot map a shared memory segment: ") + std::strerror(errno);
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    buffer->address = address;
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The checked request waits for the server's answer. Without that wait the segment could be
    // marked for removal before the server had attached it.
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment, id, 0)));
    // Both sides have attached (or the server refused): the segment goes once the last
    // detaches, whatever happens to this process.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      fallbackReason_ = "the X server cannot attach this process's shared memory (another IPC namespace?)";
      return false;
    }
    buffer->segment = segment;
  }
  return true;
}

ScreenGrabber::Image ScreenGrabber::grab() {
  xcb_connection_t* c = connection_.get();
  // From the initial -1 the order is 0, 1, 0, 1, so the buffer about to be overwritten is never
  // the one filled last.
  const int next = current_ == 0 ? 1 : 0;
  Buffer& buffer = *buffers_[next];
  XcbReply<xcb_generic_error_t> error;
  if (sharedMemory_) {
    auto reply = takeReply(c, xcb_shm_get_image_reply,
                           xcb_shm_get_image(c, connection_.root(), static_cast<std::int16_t>(area_.x),
                                             static_cast<std::int16_t>(area_.y), static_cast<std::uint16_t>(area_.width),
                                             static_cast<std::uint16_t>(area_.height), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, buffer.segment, 0),
                           &error);
    if (!reply) throw XcbError("Capture of the X display " + connection_.displayName() + " failed");
    buffer.pixels = static_cast<const std::uint8_t*>(buffer.address);
  } else {
    buffer.reply = takeReply(c, xcb_get_image_reply,
                             xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(),
                                           static_cast<std::int16_t>(area_.x), static_cast<std::int16_t>(area_.y),
                                           static_cast<std::uint16_t>(area_.width),
                                           static_cast<std::uint16_t>(area_.height), ~0u),
                             &error);
    // A reply shorter than the whole area counts as a failure, since readers of the image and the
    // comparison go through every row of it.
    if (!buffer.reply ||
        static_cast<std::size_t>(xcb_get_image_data_length(buffer.reply.get())) <
            bytesPerRow_ * static_cast<std::size_t>(area_.height))
      throw XcbError("Capture of the X display " + connection_.displayName() + " failed");
    buffer.pixels = xcb_get_image_data(buffer.reply.get());
  }
  // Moved on only after success: a grab that throws leaves the index and the count alone, and the
  // next one fills the same buffer.
  current_ = next;
  ++grabs_;
  return Image{buffer.pixels, bytesPerRow_};
}

bool ScreenGrabber::changedSinceLastGrab() const {
  // Before the second grab at least one buffer has no pixels to compare.
  if (grabs_ < 2) return true;
  const Buffer& latest = *buffers_[current_];
  const Buffer& before = *buffers_[current_ == 0 ? 1 : 0];
  // Compares whole rows, the unused fourth byte of each pixel included, and stops mattering at the
  // area's last row because rows have no padding between them.
  return std::memcmp(latest.pixels, before.pixels, bytesPerRow_ * static_cast<std::size_t>(area_.height)) != 0;
}

}  // namespace platform::x11
