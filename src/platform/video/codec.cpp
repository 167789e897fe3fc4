/*
 * Silences libav's process-wide logging, setting the level once however many threads call it.
 */
#include "platform/video/codec.h"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace platform::video {

void keepLibavQuiet() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace platform::video
