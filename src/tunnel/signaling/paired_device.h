#pragma once

// The record of a device whose keys this device accepted through pairing: a controller as
// the Mac side stores it, or the Mac as a controller does. Its identity is the device ID.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/date.h"
#include "tunnel/json_fields.h"
#include "tunnel/peer_keys.h"

namespace tunnel {

struct PairedDevice {
  // The device ID of `keys` when the record was made; decoding takes it as stored.
  std::string deviceID;
  PeerKeys keys;
  // The owner may rename a device and change its platform; the other fields stay.
  std::string name;
  ::platform::Date pairedAt;
  // "mac", "windows" or another text; none when the device did not report one.
  std::optional<std::string> platform;

  PairedDevice() = default;
  PairedDevice(PeerKeys keys, std::string name, std::optional<std::string> platform, ::platform::Date pairedAt);

  const std::string& id() const { return deviceID; }
  bool isWindows() const;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// {"deviceID", "keys", "name", "pairedAt" (seconds since 2001), "platform"?}. Reading needs
// the first four, takes a missing or null "platform" as none and ignores other keys.
template <typename Json>
void to_json(Json& json, const PairedDevice& device) {
  // Checked before anything is written: a serializer that throws halfway leaks what it built.
  const double pairedAt = json_fields::finite(device.pairedAt.secondsSince2001, "pairedAt");
  json = Json::object();
  json["deviceID"] = device.deviceID;
  json["keys"] = device.keys;
  json["name"] = device.name;
  json["pairedAt"] = pairedAt;
  if (device.platform) json["platform"] = *device.platform;
}

template <typename Json>
void from_json(const Json& json, PairedDevice& device) {
  PairedDevice read;
  read.deviceID = json_fields::string(json, "deviceID");
  read.keys = json_fields::record<PeerKeys>(json, "keys");
  read.name = json_fields::string(json, "name");
  read.pairedAt = {json_fields::number(json, "pairedAt")};
  read.platform = json_fields::optional(json, "platform", json_fields::string<Json>);
  device = std::move(read);
}

}  // namespace tunnel

template <>
struct std::hash<tunnel::PairedDevice> {
  std::size_t operator()(const tunnel::PairedDevice& device) const noexcept;
};
