/*
 * Runs tables of text through EncodeBase64 and DecodeBase64, first both ways in both alphabets,
 * then with bad text that must give nullopt.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(Base64Test, EncodesAndDecodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  // Lengths 0 to 4 cover every remainder of a three-byte group. The bytes fb ff bf split into 62,
  // 63, 62, 63, the two symbols that differ between alphabets. The last row needs its explicit
  // length because it starts with a zero byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\x01\x02\xff", 4), "AAEC/w==", "AAEC_w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(EncodeBase64(c.bytes), c.standard);
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Alphabet::kURL), c.url);
    EXPECT_EQ(DecodeBase64(c.standard), c.bytes);
    EXPECT_EQ(DecodeBase64(c.url, Base64Alphabet::kURL), c.bytes);
  }
  // Padding is optional when decoding.
  EXPECT_EQ(DecodeBase64("Zm8"), "fo");
  // The URL decoder takes padding too, though the URL encoder writes none.
  EXPECT_EQ(DecodeBase64("Zm8=", Base64Alphabet::kURL), "fo");
}

TEST(Base64Test, RefusesTextThatIsNotBase64) {
  // The alphabet belongs to the row because "+/+/" is valid in one and refused in the other.
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
  };
  const Case cases[] = {
      // Bytes above 0x7f once indexed outside the decoding table.
      {"Zm\x80v", Base64Alphabet::kStandard}, {"\xff\xff\xff\xff", Base64Alphabet::kStandard},
      {"Zm 9v", Base64Alphabet::kStandard},   {"Zm9v\n", Base64Alphabet::kStandard},
      {"-_-_", Base64Alphabet::kStandard},    {"+/+/", Base64Alphabet::kURL},
      {"Zm9vY", Base64Alphabet::kStandard},  // one character left over
      {"Zg=v", Base64Alphabet::kStandard},   // padding before the end
      {"Zg===", Base64Alphabet::kStandard},  // too much padding
      {"Zm9v=", Base64Alphabet::kStandard},  // padding that no length needs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text, c.alphabet), std::nullopt);
  }
}

}  // namespace
}  // namespace base
