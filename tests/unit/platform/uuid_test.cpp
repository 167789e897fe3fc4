/*
 * Draws 200 random UUIDs and checks that each has the upper-case version 4 form, with variant
 * digit 8 to B, and none repeats.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/uuid.h"

namespace {

TEST(RandomUUID, VersionFourTextInUpperCase) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto uuid = platform::randomUUID();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
