/*
 * Supplies the fixed text for each capture error case without allocating.
 */
#include "server/capture/capture_error.h"

namespace server {

const char* CaptureError::what() const noexcept {
  switch (case_) {
    case Case::noDisplay: return "No display is available to capture";
  }
  return "";
}

}  // namespace server
