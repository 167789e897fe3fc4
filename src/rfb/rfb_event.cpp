/*
 * Renders an event as one line of text by visiting its variant with a set of overloads, one for
 * each kind of event.
 */
#include "rfb/rfb_event.h"

namespace rfb {
namespace {

std::string size(int width, int height) { return std::to_string(width) + "\u00D7" + std::to_string(height); }

// Every alternative of RFBEvent::Value needs an overload here; std::visit does not compile if one
// is missing.
struct Describe {
  std::string operator()(const RFBEvent::Log& e) const { return "log: " + e.text; }
  std::string operator()(const RFBEvent::Ready& e) const { return "ready: " + size(e.width, e.height) + " " + e.name; }
  std::string operator()(const RFBEvent::Updated& e) const {
    return "updated: " + std::to_string(e.x) + "," + std::to_string(e.y) + " " + size(e.width, e.height);
  }
  std::string operator()(const RFBEvent::PointerPosition& e) const {
    return "pointer: " + std::to_string(e.x) + "," + std::to_string(e.y);
  }
  // Only the size is printed, so a hidden cursor reads "cursor: 0×0".
  std::string operator()(const RFBEvent::Cursor& e) const {
    return "cursor: " + size(e.cursor.width(), e.cursor.height());
  }
  std::string operator()(const RFBEvent::Resized& e) const { return "resized: " + size(e.width, e.height); }
  std::string operator()(const RFBEvent::Clipboard& e) const { return "clipboard: " + e.text; }
  // Uses description() rather than text(), which is empty for some cases: a disconnect gives
  // "failed: Connection closed".
  std::string operator()(const RFBEvent::Failed& e) const { return "failed: " + e.error.description(); }
  std::string operator()(const RFBEvent::PixelScrollAvailable&) const { return "pixel scroll available"; }
  std::string operator()(const RFBEvent::Bell&) const { return "bell"; }
};

}  // namespace

std::string describe(const RFBEvent& event) { return std::visit(Describe{}, event.value); }

}  // namespace rfb
