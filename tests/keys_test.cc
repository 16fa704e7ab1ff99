// How every command writes a System V key, in-process: the one routine all their lines use.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "common/number.h"

namespace {

struct KeyCase {
  key_t key;
  const char* text;
};

// Zeros that lead, the sign bit and every digit from both ends: a key is always ten characters,
// so that lines line up and ipcrm takes the key as it stands.
constexpr KeyCase kKeys[] = {
    {0, "0x00000000"},
    {1, "0x00000001"},
    {0x0000abcd, "0x0000abcd"},
    {0x4100c2d1, "0x4100c2d1"},
    {0x7fffffff, "0x7fffffff"},
    {static_cast<key_t>(0x80000000u), "0x80000000"},
    {static_cast<key_t>(0xfedcba98u), "0xfedcba98"},
    {-1, "0xffffffff"},
};

TEST(Keys, AreWrittenInTenCharactersAsIpcsWritesThem) {
  for (const KeyCase& c : kKeys) EXPECT_EQ(std::string(key_text(c.key).text), c.text) << c.text;
}

TEST(Keys, ReadBackAsTheyAreWritten) {
  for (const KeyCase& c : kKeys) {
    key_t back = 12345;
    ASSERT_TRUE(parse_key(key_text(c.key).text, &back)) << c.text;
    EXPECT_EQ(back, c.key) << c.text;
  }
}

}  // namespace
