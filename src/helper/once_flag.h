#pragma once

// The helper's first-claimant-wins flag: the bridge's end, the capture permission probe and
// the Screen Sharing probe each settle a race with one.

#include "platform/once.h"

namespace helper {

using OnceFlag = platform::Once;

}  // namespace helper
