#pragma once

// What a client session reports, in protocol order, through its event stream.

#include <string>
#include <variant>

#include "rfb/rfb_cursor.h"
#include "rfb/rfb_error.h"

namespace rfb {

struct RFBEvent {
  struct Log {
    std::string text;
  };
  // Once, after a usable ServerInit.
  struct Ready {
    int width = 0;
    int height = 0;
    std::string name;
  };
  // An update was applied: the union of what it drew.
  struct Updated {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Updated&, const Updated&) = default;
  };
  struct PointerPosition {
    int x = 0;
    int y = 0;
  };
  struct Cursor {
    RFBCursor cursor;
  };
  struct Resized {
    int width = 0;
    int height = 0;
  };
  struct Clipboard {
    std::string text;
  };
  // Once, when the session ends with an error that stop() did not cause.
  struct Failed {
    RFBError error;
  };
  struct PixelScrollAvailable {};
  struct Bell {};

  using Value = std::variant<Log, Ready, Updated, PointerPosition, Cursor, Resized, Clipboard, Failed,
                             PixelScrollAvailable, Bell>;
  Value value;

  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
};

// One line for logs and test output, "log: Desktop 1280×720 x", "failed: Connection closed".
std::string describe(const RFBEvent& event);

}  // namespace rfb
