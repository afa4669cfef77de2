// Filling message texts with their inserts, and the UTF-8/UTF-16 conversions the platform's
// logs and reports are written with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/resources.h"

namespace {

using kernel::FormatInserts;

TEST(FormatInserts, PlatformInsertSyntax) {
  const std::vector<std::u16string> inserts = {u"ONE", u"two", u"3"};
  struct Case {
    std::u16string text, expected;
  };
  const Case cases[] = {
      {u"slot %2 fault.\r\n", u"slot two fault.\r\n"},
      {u"%1%2%3", u"ONEtwo3"},
      {u"%3%3 twice", u"33 twice"},
      {u"100%% sure", u"100% sure"},
      {u"a%nb", u"a\r\nb"},
      {u"a%rb%tc%bd", u"a\rb\tc d"},
      {u"end%. and%! and% x", u"end. and! and x"},
      {u"cut here%0 not shown", u"cut here"},
      {u"%2!s! and %3!08x!", u"two and 3"},  // the format is passed over
      {u"%2!unclosed", u"two!unclosed"},
      {u"%4 and %99 and %1", u"%4 and %99 and ONE"},  // no such insert: left as it stands
      {u"%q stays", u"%q stays"},
      {u"trailing %", u"trailing %"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatInserts(c.text, inserts), c.expected) << kernel::ToUtf8(c.text);
  }
}

TEST(FormatInserts, TwoDigitInsertNumbers) {
  std::vector<std::u16string> inserts;
  for (int i = 1; i <= 12; ++i) inserts.push_back(u"<" + kernel::FromUtf8(std::to_string(i)) + u">");
  EXPECT_EQ(FormatInserts(u"%1%10%12%123", inserts), u"<1><10><12><12>3");
  EXPECT_EQ(FormatInserts(u"%21", inserts), u"%21");
}

TEST(FormatInserts, TheServicesAlertText) {
  // %1 is the null first argument the service passes; the slot text is %2.
  EXPECT_EQ(FormatInserts(u"The adapter in hotplug slot %2 has a power fault.\r\n", {u"", u"12"}),
            u"The adapter in hotplug slot 12 has a power fault.\r\n");
}

TEST(Utf, ConversionsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"FERROSVC", u"FERROSVC"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x94\x8C", u"\U0001F50C"},  // a surrogate pair
      {"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel::FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(kernel::ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(kernel::ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(kernel::ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(kernel::FromUtf8("a\xC3"), u"a\uFFFD");              // cut inside a sequence
  EXPECT_EQ(kernel::FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong
  EXPECT_EQ(kernel::FromUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(kernel::FromUtf8("\xFF" "b"), u"\uFFFDb");
}

}  // namespace
