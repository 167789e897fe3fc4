/*
 * Builds the paired-device record and supplies its platform test and hash.
 */
#include "tunnel/signaling/paired_device.h"

#include "platform/hash_combine.h"
#include "tunnel/signaling/device_platform.h"

namespace tunnel {

// Members are initialised in declaration order, deviceID before keys, so the ID is computed from
// the parameter before that is moved from.
PairedDevice::PairedDevice(PeerKeys keys, std::string name, std::optional<std::string> platform,
                           ::platform::Date pairedAt)
    : deviceID(keys.deviceID()),
      keys(std::move(keys)),
      name(std::move(name)),
      pairedAt(pairedAt),
      platform(std::move(platform)) {}

// An unset platform compares unequal, giving false.
bool PairedDevice::isWindows() const { return platform == DevicePlatform::windows; }

}  // namespace tunnel

// Covers the same fields as operator==, so equal records hash equally.
std::size_t std::hash<tunnel::PairedDevice>::operator()(const tunnel::PairedDevice& device) const noexcept {
  std::size_t seed = 0;
  platform::hashCombine(seed, device.deviceID);
  platform::hashCombine(seed, device.keys);
  platform::hashCombine(seed, device.name);
  platform::hashCombine(seed, device.pairedAt);
  platform::hashCombine(seed, device.platform);
  return seed;
}
