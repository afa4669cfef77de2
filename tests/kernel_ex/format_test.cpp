/*
 * Checks the text the kernel produces: wide formatting into a buffer, counted strings and memory
 * comparison, and the debugger's transcript and break points. The formatting tests need no machine
 * and compare whole buffers filled beforehand with '#', so a missing terminator or a stray write
 * shows. The debugger tests use the booted machine, since printed lines, the current step and
 * recorded breaks are kept by the kernel and read back through Transcript and Breaks.
 */
#include <string>

#include "kernel/debugger.h"
#include "machine_fixture.h"

namespace {

TEST(WideFormat, Conversions) {
  struct Case {
    const char16_t* format;
    // Each case carries its own call, because the variadic arguments differ in number and type
    // from one format to the next.
    std::function<int(WCHAR*, const char16_t*)> print;
    const char* expected;
  };
  const Case cases[] = {
      {u"%8x", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 0x81000040u); }, "81000040"},
      {u"%8x", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 0x1000040u); }, " 1000040"},
      {u"%08lx", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 0x1000040ul); }, "01000040"},
      {u"%X", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 0xBEEFu); }, "BEEF"},
      {u"%d", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 7); }, "7"},
      {u"%d", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 15); }, "15"},
      {u"%i|%5d|%-5d|", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, -3, -42, 42); }, "-3|  -42|42   |"},
      {u"%05d", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, -42); }, "-0042"},
      {u"%u", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 4294967295u); }, "4294967295"},
      {u"%hx", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, 0x12345678); }, "5678"},
      {u"%c%c", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, u'Z', 0x263A); }, "Z\xe2\x98\xba"},
      {u"[%s]", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, u"slot"); }, "[slot]"},
      {u"[%S]", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, "narrow"); }, "[narrow]"},
      {u"[%-6s|%6S]", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f, u"ab", "cd"); }, "[ab    |    cd]"},
      {u"100%%", [](WCHAR* b, const char16_t* f) { return RtlWideSprintf(b, f); }, "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected));
    WCHAR buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The expected text is UTF-8 in the table; compare against its UTF-16 form.
    std::u16string expected;
    for (std::size_t i = 0; c.expected[i] != 0; ++i) {
      const auto byte = static_cast<unsigned char>(c.expected[i]);
      if (byte == 0xE2) {  // the one non-ASCII character of the table, U+263A
        expected += char16_t(0x263A);
        // U+263A takes three bytes in UTF-8, E2 98 BA; the loop's own increment skips the third.
        i += 2;
      } else {
        expected += char16_t(byte);
      }
    }
    const int written = c.print(buffer, c.format);
    EXPECT_EQ(std::u16string(buffer), expected);
    // The count returned is in UTF-16 units and leaves out the terminator: "Z" and U+263A make 2.
    EXPECT_EQ(written, static_cast<int>(expected.size()));
  }
}

// The text is "15 ", three characters. A count of 3 holds it all and still returns 3, but leaves
// no place for the terminator, so a caller can't take a result that isn't negative as proof of a
// terminated string.
TEST(WideFormat, BoundedFormattingFollowsThePlatform) {
  struct Case {
    SIZE_T count;
    int result;
    const char* stored;  // what the buffer holds ('#' is untouched)
  };
  const Case cases[] = {
      {10, 3, "15 \0"},  // room: the text and its terminator
      {3, 3, "15 #"},    // exactly full: no terminator
      {2, -1, "15##"},   // too small: truncated, no terminator, and -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    WCHAR buffer[5];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(RtlWideSnprintf(buffer, c.count, u"%d ", 15), c.result);
    // The length is given because the first case has a NUL inside its expected text, where a plain
    // C string would end.
    const std::string stored(c.stored, 4);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], char16_t(stored[i])) << i;
  }
}

TEST(WideFormat, RuntimeLibraryStrings) {
  UNICODE_STRING a, b, empty;
  RtlInitUnicodeString(&a, u"\\Device\\Ferro");
  // Lengths are in bytes: 13 characters make 26, and MaximumLength adds 2 for the terminator.
  EXPECT_EQ(a.Length, 26);
  EXPECT_EQ(a.MaximumLength, 28);
  RtlInitUnicodeString(&empty, nullptr);
  EXPECT_EQ(empty.Length, 0);
  EXPECT_EQ(empty.Buffer, nullptr);
  struct Case {
    const char16_t* other;
    BOOLEAN case_insensitive;
    BOOLEAN equal;
  };
  // The last two names fail even with case ignored: one is a character shorter, the other has the
  // same length but ends in a different letter.
  for (const Case c : {Case{u"\\Device\\Ferro", FALSE, TRUE}, Case{u"\\DEVICE\\ferro", FALSE, FALSE},
                       Case{u"\\DEVICE\\ferro", TRUE, TRUE}, Case{u"\\Device\\Ferr", TRUE, FALSE},
                       Case{u"\\Device\\Ferr\u00f6", TRUE, FALSE}}) {
    RtlInitUnicodeString(&b, c.other);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.case_insensitive), c.equal);
  }
  // The result is the number of bytes equal from the start, not a sign as from memcmp: the d after
  // the mismatch isn't counted.
  EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
  EXPECT_EQ(RtlCompareMemory("abcd", "abcd", 4), 4u);
}

TEST_F(MachineTest, DbgPrintKeepsTheTextLineByLineWithItsStep) {
  kernel::SetStep(3);
  DbgPrint("HotpAddDevice() begins with DriverObject = %08lx and PDO = %08lx \n", 0x81000000ul,
           0x1234ul);
  // A line ends at its newline, not at the end of a call: these three calls build the one line
  // checked as lines[1].
  DbgPrint("Hotp: ");
  DbgPrint("%s=%d, ", "slot", 5);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\X");
  DbgPrint("%wZ %ws %p\n", &name, u"w", reinterpret_cast<void*>(0xABC));
  kernel::SetStep(4);
  DbgPrint("next\n");
  const auto& lines = kernel::Transcript();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "HotpAddDevice() begins with DriverObject = 81000000 and PDO = 00001234 \n");
  EXPECT_EQ(lines[1].text, "Hotp: slot=5, \\Device\\X w 00000ABC\n");
  EXPECT_EQ(lines[1].step, 3);
  EXPECT_EQ(lines[2].step, 4);
}

TEST_F(MachineTest, BreakPointsAreRecordedAndStopOnlyWhenAsked) {
  DbgPrint("one\n");
  DbgBreakPoint();
  ASSERT_EQ(kernel::Breaks().size(), 1u);
  EXPECT_EQ(kernel::Breaks()[0].after_line, 1u);
  EXPECT_EQ(kernel::Breaks()[0].routine, "") << "platform code has no module name";

  // Settings take effect at Boot, so the change needs another one.
  settings_.stop_on_break = true;
  kernel::Boot(settings_);
  EXPECT_TRUE(kernel::Breaks().empty()) << "Boot forgets the previous machine's breaks";
  EXPECT_THROW(DbgBreakPoint(), kernel::BreakStopException);
  // The break is recorded before the exception leaves DbgBreakPoint.
  EXPECT_EQ(kernel::Breaks().size(), 1u);
  EXPECT_FALSE(kernel::LastBugCheck()) << "a break point is not a bug check";
}

}  // namespace
