/*
 * The text is made once, in the constructor, so what() only returns a pointer, which stays valid
 * as long as the error is unchanged.
 */
#include "server/video_encoder_error.h"

namespace server {

VideoEncoderError::VideoEncoderError(Case kind, std::int32_t status) : case_(kind), status_(status) {
  switch (kind) {
    case Case::cannotCreate: text_ = "cannotCreate(" + std::to_string(status) + ")"; break;
    case Case::encodeFailed: text_ = "encodeFailed(" + std::to_string(status) + ")"; break;
    case Case::noOutput: text_ = "noOutput"; break;
  }
}

}  // namespace server
