/*
 * Rethrows the stored exception to learn its type; the pointer must not be null.
 */
#include "platform/exception_text.h"

#include <stdexcept>

namespace platform {

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform
