#include "base/text.h"

#include <gtest/gtest.h>

namespace veltra::base {
namespace {

// "a😀b": 'a' is byte 0 / unit 0, the emoji bytes 1..4 / units 1..2, 'b' byte 5 / unit 3.
TEST(Text, UnitAndByteOffsetsNeverSplitAPair) {
  const std::string s =
      "a\xF0\x9F\x98\x80"
      "b";
  EXPECT_EQ(utf16Length(s), 4u);
  EXPECT_EQ(byteOffsetOfUnit(s, 0), 0u);
  EXPECT_EQ(byteOffsetOfUnit(s, 1), 1u);
  EXPECT_EQ(byteOffsetOfUnit(s, 2), 1u);  // inside the pair: before it
  EXPECT_EQ(byteOffsetOfUnit(s, 3), 5u);
  EXPECT_EQ(byteOffsetOfUnit(s, 99), 6u);
  EXPECT_EQ(unitIndexOfByte(s, 5), 3u);
  EXPECT_EQ(unitIndexOfByte(s, 6), 4u);
  EXPECT_EQ(utf16Prefix(s, 2), "a");
  EXPECT_EQ(utf16Suffix(s, 2), "b");  // the cut falls inside the pair
  EXPECT_EQ(utf16Suffix(s, 0), "");
  EXPECT_EQ(utf16Slice(s, 2), "b");
  EXPECT_EQ(utf16Slice(s, 1, 3), "\xF0\x9F\x98\x80");
}

TEST(Text, InvalidBytesCountAsOneReplacementUnitEach) {
  EXPECT_EQ(utf16Length("a\xFF\xFE"
                        "b"),
            4u);
  EXPECT_EQ(utf16Length("\xE2\x82"), 1u);  // one truncated sequence, one U+FFFD
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank("\xFF"));
}

TEST(Text, StreamDecoderJoinsCodePointsSplitAcrossFeeds) {
  Utf8StreamDecoder d;
  std::string out;
  d.decode("x\xF0\x9F", out);
  EXPECT_EQ(out, "x");  // the partial emoji is held back
  d.decode("\x98", out);
  d.decode("\x80y\xE2\x82", out);
  EXPECT_EQ(out, "x\xF0\x9F\x98\x80y");
  d.finish(out);
  EXPECT_EQ(out, "x\xF0\x9F\x98\x80y\xEF\xBF\xBD");  // unfinished sequence at the end
  // A held-back prefix that the next feed proves invalid is replaced, and the new byte kept.
  Utf8StreamDecoder d2;
  std::string out2;
  d2.decode("\xE2", out2);
  d2.decode("A", out2);
  d2.finish(out2);
  EXPECT_EQ(out2,
            "\xEF\xBF\xBD"
            "A");
}

TEST(Text, Utf16ConversionsRoundTripAndReplaceLoneSurrogates) {
  const std::string s = "h\xC3\xA9 \xF0\x9F\x98\x80";
  std::u16string u = toUtf16(s);
  EXPECT_EQ(u, u"h\u00e9 \U0001F600");
  EXPECT_EQ(fromUtf16(u), s);
  EXPECT_EQ(fromUtf16(std::u16string(1, char16_t(0xD83D)) + u"x"), "\xEF\xBF\xBDx");
  std::string out;
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(Text, PlainStringHelpers) {
  EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(asciiLower("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_TRUE(startsWith("abc", "ab"));
  EXPECT_TRUE(endsWith("abc", "bc"));
  EXPECT_TRUE(contains("abc", "b"));
  EXPECT_FALSE(contains("abc", "d"));
}

}  // namespace
}  // namespace veltra::base
