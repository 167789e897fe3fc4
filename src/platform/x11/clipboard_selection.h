#pragma once

// The CLIPBOARD selection over xcb, from a window of our own. Writing takes ownership with
// a server timestamp and answers TARGETS, TIMESTAMP, UTF8_STRING, TEXT and STRING, large
// texts through INCR. Reading follows XFixes ownership events: another owner's text is
// fetched (TARGETS first, UTF8_STRING preferred, INCR when the owner sends so) when
// fetchIfChanged() is called after a change, and handed out once as UTF-8, every ill-formed
// sequence replaced by U+FFFD. Changes of our own window are not reported, nor a text equal
// to the one we last wrote (a clipboard manager that takes the selection over with a copy of
// it); a lost selection is never taken back.
// Everything runs on one thread: the owner of the connection feeds every event to handle().

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

class ClipboardSelection {
 public:
  using Clock = std::chrono::steady_clock;

  // Texts above this are neither fetched nor reported.
  static constexpr std::size_t kLargestText = 8 * 1024 * 1024;

  // Throws XcbError when the display lacks XFixes, which change detection needs.
  explicit ClipboardSelection(XcbConnection& connection);
  ~ClipboardSelection();
  ClipboardSelection(const ClipboardSelection&) = delete;
  ClipboardSelection& operator=(const ClipboardSelection&) = delete;

  // Puts UTF-8 text on the clipboard; ownership follows once the server's timestamp is back.
  void write(std::string text);
  // Handles an event of the connection; false when it was not the clipboard's.
  bool handle(const xcb_generic_event_t* event);
  // Starts fetching when another client took the clipboard since the last call; gives up
  // transfers that stalled.
  void fetchIfChanged(Clock::time_point now);
  // The text fetched since the last call, if any.
  std::optional<std::string> takeFetched();

  xcb_window_t window() const { return window_; }
  bool owns() const { return owned_ != nullptr; }

 private:
  struct Outgoing {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point lastProgress;
  };
  enum class Fetch { idle, targets, data, incremental };

  void answer(const xcb_selection_request_event_t& request);
  void notifyRequestor(const xcb_selection_request_event_t& request, xcb_atom_t property);
  void continueOutgoing(xcb_window_t requestor, xcb_atom_t property);
  void onSelectionNotify(const xcb_selection_notify_event_t& event);
  void onIncomingChunk();
  // Reads our incoming property and deletes it.
  XcbReply<xcb_get_property_reply_t> takeIncoming();
  void convert(xcb_atom_t target);
  void finishFetch(bool success);

  XcbConnection& connection_;
  xcb_window_t window_ = XCB_NONE;
  std::uint8_t xfixesEvent_ = 0;
  std::size_t chunkSize_ = 0;
  xcb_atom_t clipboard_, targets_, timestamp_, utf8_, text_, incr_, incoming_, stamp_, atomType_;

  std::shared_ptr<const std::string> pendingWrite_;
  std::shared_ptr<const std::string> owned_;
  xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
  std::shared_ptr<const std::string> lastWritten_;
  std::deque<Outgoing> outgoing_;

  bool changed_ = false;
  xcb_timestamp_t changedAt_ = XCB_CURRENT_TIME;
  Fetch fetch_ = Fetch::idle;
  xcb_atom_t fetchTarget_ = XCB_NONE;
  Clock::time_point fetchProgress_;
  std::string fetched_;
  bool tooLarge_ = false;
  std::optional<std::string> ready_;
};

}  // namespace platform::x11
