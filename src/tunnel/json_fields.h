#pragma once

// Strict readers for the fields of the library's JSON records. A record that does not
// decode throws JsonDecodingError, which fails the decoding of the whole enclosing message.
// nlohmann's own conversions are too lenient for these records: they turn 4500.5 into 4500
// and 70000 into a wrapped 16-bit number.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/base64.h"
#include "platform/bytes.h"

namespace tunnel {

class JsonDecodingError : public std::runtime_error {
 public:
  explicit JsonDecodingError(const std::string& what) : std::runtime_error(what) {}
};

class JsonEncodingError : public std::runtime_error {
 public:
  explicit JsonEncodingError(const std::string& what) : std::runtime_error(what) {}
};

namespace json_fields {

template <typename Json>
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) throw JsonDecodingError(std::string("expected an object holding \"") + key + "\"");
  const auto found = object.find(key);
  if (found == object.end()) throw JsonDecodingError(std::string("missing key \"") + key + "\"");
  return *found;
}

template <typename Json>
std::string string(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw JsonDecodingError(std::string("\"") + key + "\" is not a string");
  return value.template get<std::string>();
}

// An integer in [0, maximum]; fractions, negatives and anything larger are refused.
template <typename Json>
std::uint64_t unsignedInteger(const Json& object, const char* key, std::uint64_t maximum) {
  const Json& value = member(object, key);
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number <= maximum) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= maximum) return static_cast<std::uint64_t>(number);
  }
  throw JsonDecodingError(std::string("\"") + key + "\" is not an integer from 0 to " + std::to_string(maximum));
}

template <typename Json>
std::uint16_t port(const Json& object, const char* key) {
  return static_cast<std::uint16_t>(unsignedInteger(object, key, 65535));
}

// Standard padded base64, as every binary field of the records is written.
template <typename Json>
platform::Bytes base64(const Json& object, const char* key) {
  auto bytes = platform::base64Decode(string(object, key));
  if (!bytes) throw JsonDecodingError(std::string("\"") + key + "\" is not valid base64");
  return std::move(*bytes);
}

// Any JSON number, integers included, as a double. A number beyond the range of a double
// (1e999) is refused rather than read as infinity.
template <typename Json>
double number(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_number()) {
    const auto number = value.template get<double>();
    if (std::isfinite(number)) return number;
  }
  throw JsonDecodingError(std::string("\"") + key + "\" is not a finite number");
}

// An optional field: missing and null both give none; any other value is read by `read`,
// which throws for a value of the wrong type.
template <typename Json, typename Read>
auto optional(const Json& object, const char* key, Read read) -> std::optional<decltype(read(object, key))> {
  if (!object.is_object()) throw JsonDecodingError(std::string("expected an object holding \"") + key + "\"");
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return read(object, key);
}

// A field holding a record with its own from_json.
template <typename T, typename Json>
T record(const Json& object, const char* key) {
  return member(object, key).template get<T>();
}

// Numbers that JSON cannot carry (NaN, infinities) would be written as null and read back
// as a different record, so encoding refuses them.
inline double finite(double value, const char* key) {
  if (!std::isfinite(value)) throw JsonEncodingError(std::string("\"") + key + "\" is not a finite number");
  return value;
}

// Writes optional fields, given as key and value in turn, in that order, each only when it
// has a value: absent fields are left out, never written as null.
template <typename T, typename... More>
void putIfPresent(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value,
                  const More&... more) {
  if (value) object[key] = *value;
  if constexpr (sizeof...(more) > 0) putIfPresent(object, more...);
}

// The compact text of a record; text that is not valid UTF-8 cannot be written.
template <typename Json>
std::string text(const Json& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::type_error& error) {
    throw JsonEncodingError(error.what());
  }
}

}  // namespace json_fields
}  // namespace tunnel
