/*
 * Pins the JSON form of a paired device and its rules for equality. Records are built from one
 * fixed key pair, turned into JSON and read back through nlohmann's conversions, or parsed from
 * hand-written text that a writer would not produce. The tests share nothing but the constant
 * keys, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "tunnel/signaling/paired_device.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Bytes;
using tunnel::PairedDevice;
using tunnel::PeerKeys;

// Repeated bytes make the base64 predictable: 0x11 gives "ERER..." and 0x22 gives "IiIi...", each
// 44 characters with one "=" for 32 bytes.
const PeerKeys kKeys(Bytes(32, 0x11), Bytes(32, 0x22));

TEST(PairedDevice, RecordRoundTripsAndOmitsAbsentPlatform) {
  const PairedDevice device(kKeys, "Ann's iPhone \u00e9", std::nullopt, platform::Date{756'000'123.456789});
  EXPECT_EQ(device.deviceID, kKeys.deviceID());
  EXPECT_EQ(device.id(), device.deviceID);
  // ordered_json keeps the order of writing; plain json sorts its keys and would put "agreement"
  // before "signing", failing the exact text below.
  const ordered_json encoded = device;
  EXPECT_EQ(encoded.dump(),
            R"({"deviceID":")" + kKeys.deviceID() +
                R"(","keys":{"signing":"ERERERERERERERERERERERERERERERERERERERERERE=","agreement":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI="},"name":"Ann's iPhone é","pairedAt":756000123.456789})");
  EXPECT_EQ(json::parse(encoded.dump()).get<PairedDevice>(), device);

  PairedDevice windows = device;
  windows.platform = "windows";
  const json withPlatform = windows;
  EXPECT_EQ(withPlatform.at("platform"), "windows");
  EXPECT_EQ(withPlatform.get<PairedDevice>(), windows);
}

TEST(PairedDevice, ReadingTakesTheStoredIDAnd2001Epoch) {
  const std::string keys = R"("keys":{"signing":"ERERERERERERERERERERERERERERERERERERERERERE=","agreement":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI="})";
  // The stored ID is kept as read, not derived again from the keys, and the unknown "extra" is
  // dropped when the record is written back.
  const auto device =
      json::parse(R"({"deviceID":"notthekeysid",)" + keys + R"(,"name":"x","pairedAt":0,"extra":[1]})").get<PairedDevice>();
  EXPECT_EQ(device.deviceID, "notthekeysid");
  EXPECT_EQ(device.keys, kKeys);
  EXPECT_EQ(device.pairedAt.secondsSince1970(), 978307200.0);  // 2001-01-01T00:00:00Z
  EXPECT_FALSE(device.platform);
  EXPECT_EQ(json(device).count("extra"), 0u);

  // An explicit null platform reads the same as a missing one, while a number there is rejected
  // below.
  EXPECT_FALSE(json::parse(R"({"deviceID":"d",)" + keys + R"(,"name":"x","pairedAt":1,"platform":null})")
                   .get<PairedDevice>()
                   .platform);

  // Each text must stay valid JSON, because a syntax error would also throw and hide whether the
  // field check works.
  for (const std::string& bad : std::vector<std::string>{
           R"({"deviceID":"d",)" + keys + R"(,"pairedAt":1})",                       // no name
           R"({"deviceID":"d",)" + keys + R"(,"name":"x"})",                         // no date
           R"({)" + keys + R"(,"name":"x","pairedAt":1})",                           // no ID
           R"({"deviceID":"d","name":"x","pairedAt":1})",                            // no keys
           R"({"deviceID":"d",)" + keys + R"(,"name":"x","pairedAt":"1"})",          // date as text
           R"({"deviceID":"d",)" + keys + R"(,"name":7,"pairedAt":1})",              // name as number
           R"({"deviceID":"d",)" + keys + R"(,"name":"x","pairedAt":1,"platform":3})",  // platform as number
           R"({"deviceID":"d","keys":{"signing":"x"},"name":"x","pairedAt":1})",    // keys incomplete
           R"([])",
       }) {
    EXPECT_THROW(json::parse(bad).get<PairedDevice>(), std::exception) << bad;
  }
}

TEST(PairedDevice, DatesThatJSONCannotCarryAreNotWritten) {
  // JSON has no NaN, and nlohmann would dump one as null, so the conversion itself has to throw
  // before any text exists.
  PairedDevice device(kKeys, "x", std::nullopt, platform::Date{std::numeric_limits<double>::quiet_NaN()});
  EXPECT_THROW(json::object({{"device", device}}), tunnel::JsonEncodingError);
}

TEST(PairedDevice, IsWindowsOnlyForExactlyWindows) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"mac", false}, {"Windows", false}, {"windows", true}};
  for (const auto& [platform, windows] : cases) {
    EXPECT_EQ(PairedDevice(kKeys, "x", platform, {}).isWindows(), windows) << platform.value_or("none");
  }
}

TEST(PairedDevice, RenamingChangesEqualityButNotIdentity) {
  const PairedDevice device(kKeys, "Phone", std::nullopt, platform::Date{1});
  PairedDevice renamed = device;
  renamed.name = "Tablet";
  EXPECT_NE(renamed, device);
  EXPECT_EQ(renamed.id(), device.id());
  // Both entries stay because the set compares whole records: the same ID with another name is a
  // different element.
  const std::unordered_set<PairedDevice> set{device, renamed};
  EXPECT_EQ(set.size(), 2u);
  PairedDevice withPlatform = device;
  withPlatform.platform = "mac";
  EXPECT_NE(withPlatform, device);
}

}  // namespace
