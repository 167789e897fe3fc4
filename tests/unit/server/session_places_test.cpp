/*
 * Checks that places are counted separately for each key: taking one gives a hold while the key
 * has a place free and null once both are taken, and destroying the hold frees its place again.
 */
#include "server/session_places.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(SessionPlaces, EachKeyHasItsOwnPlacesAndAHoldGivesItsPlaceBackWhenItGoes) {
  const auto places = std::make_shared<server::SessionPlaces>(2);
  std::vector<std::shared_ptr<void>> first{places->take("a"), places->take("a")};
  EXPECT_TRUE(first[0] && first[1]);
  EXPECT_FALSE(places->available("a"));
  EXPECT_FALSE(places->take("a"));
  EXPECT_TRUE(places->available("b"));
  const auto other = places->take("b");
  EXPECT_TRUE(other) << "another key's places are its own";
  first.pop_back();
  EXPECT_TRUE(places->available("a"));
  EXPECT_TRUE(places->available("a")) << "asking takes nothing";
  EXPECT_TRUE(places->take("a")) << "the place came back";
}

}  // namespace
