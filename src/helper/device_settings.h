#pragma once

// The per-device settings that the helper keeps beside the paired devices, and their JSON
// form: {"autoAccept": [device IDs], "lastConnected": {device ID: seconds since 2001}}.
// Reading needs both members and ignores any other.

#include <map>
#include <set>
#include <string>

#include "platform/date.h"
#include "tunnel/json_fields.h"

namespace helper {

struct DeviceSettings {
  // Devices whose connection requests are accepted without asking.
  std::set<std::string> autoAccept;
  // When each device's latest tunnel connection was handed to the helper.
  std::map<std::string, platform::Date> lastConnected;

  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

template <typename Json>
void to_json(Json& json, const DeviceSettings& settings) {
  Json lastConnected = Json::object();
  for (const auto& [id, date] : settings.lastConnected) {
    lastConnected[id] = tunnel::json_fields::finite(date.secondsSince2001, "lastConnected");
  }
  json = Json::object();
  json["autoAccept"] = settings.autoAccept;
  json["lastConnected"] = std::move(lastConnected);
}

template <typename Json>
void from_json(const Json& json, DeviceSettings& settings) {
  DeviceSettings read;
  const Json& autoAccept = tunnel::json_fields::member(json, "autoAccept");
  if (!autoAccept.is_array()) throw tunnel::JsonDecodingError("\"autoAccept\" is not an array");
  for (const Json& id : autoAccept) {
    if (!id.is_string()) throw tunnel::JsonDecodingError("\"autoAccept\" holds a value that is not a string");
    read.autoAccept.insert(id.template get<std::string>());
  }
  const Json& lastConnected = tunnel::json_fields::member(json, "lastConnected");
  if (!lastConnected.is_object()) throw tunnel::JsonDecodingError("\"lastConnected\" is not an object");
  for (auto entry = lastConnected.begin(); entry != lastConnected.end(); ++entry) {
    read.lastConnected[entry.key()] = {tunnel::json_fields::number(lastConnected, entry.key().c_str())};
  }
  settings = std::move(read);
}

}  // namespace helper
