/*
 * Checks which spellings base::Uuid::Parse accepts, and that each of them prints in the same
 * lower-case forms.
 */
#include "lib/base/uuid.h"

#include <gtest/gtest.h>

namespace {

TEST(Uuid, AcceptedForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The "x" case shows that the two characters around the hyphenated form need not be braces.
  for (std::string text : {canonical, std::string("0f8fad5bd9cb469fa16570867728950e"),
                           std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           "{" + canonical + "}", "x" + canonical + "x", "urn:uuid:" + canonical,
                           "URN:UUID:" + canonical}) {
    auto u = base::Uuid::Parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), canonical) << text;
    EXPECT_EQ(u->Hex32(), "0f8fad5bd9cb469fa16570867728950e");
  }
}

TEST(Uuid, RefusedForms) {
  // One flaw each: empty, a digit short, an underscore for a hyphen, a "g" among the digits, a
  // misspelt prefix, a digit too many.
  for (const char* text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                           "0f8fad5bd9cb469fa16570867728950g", "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950e0"})
    EXPECT_FALSE(base::Uuid::Parse(text).has_value()) << text;
}

}  // namespace
