// FormatMessageW's insert syntax and sources, and LoadStringW, against the platform's documented
// behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/loader.h"
#include "kernel/resources.h"
#include "machine.h"
#include "win32api/windows.h"

namespace {

using win32_test::Win32Machine;

// Identifiers of the catalogue's slot-fault messages.
constexpr DWORD kSpeedMismatch = 0xC0000402;
constexpr DWORD kPowerFault = 0xC000040A;
constexpr DWORD kUnexpectedRemoval = 0xC000040B;

class FormatMessage : public Win32Machine {
 protected:
  // GetModuleHandleW finds modules that are already loaded and does not load one, so the module is
  // loaded into the machine first.
  void SetUp() override {
    Win32Machine::SetUp();
    kernel::LoadModuleFile(win32_test::kModule, kernel::ModulePath(win32_test::kModule));
    module_ = GetModuleHandleW(u"w32testsvc");
    ASSERT_NE(module_, nullptr);
  }
  HMODULE module_ = nullptr;
};

// An argument array holds pointer-sized values, so a string insert travels as its address and a
// number as itself.
ULONG_PTR Arg(const char16_t* text) { return reinterpret_cast<ULONG_PTR>(text); }

// Formats a string source and returns the text, or a marker with the last error, so that a failed
// call shows its reason in the comparison. Flags passed by the caller replace
// FORMAT_MESSAGE_ARGUMENT_ARRAY instead of adding to it. With that flag the API expects the
// array's address in the va_list parameter, hence the cast.
std::u16string FromString(const char16_t* text, const std::vector<ULONG_PTR>& arguments,
                          DWORD flags = FORMAT_MESSAGE_ARGUMENT_ARRAY) {
  WCHAR buffer[256] = {};
  const DWORD stored =
      FormatMessageW(FORMAT_MESSAGE_FROM_STRING | flags, text, 0, 0, buffer, 256,
                     reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments.data())));
  if (stored == 0) return u"<failed " + kernel::FromUtf8(std::to_string(GetLastError())) + u">";
  // The returned length leaves out the terminator.
  EXPECT_EQ(stored, std::u16string(buffer).size());
  return buffer;
}

TEST_F(FormatMessage, InsertSyntax) {
  // In the case with stars, %1 takes width 4, precision 2 and "Bill", giving "  Bi"; %4 is "Bob";
  // %5 takes width 6 and "Bill", giving "  Bill". In the hexadecimal case 0xBEEF is 48879 in
  // decimal, five digits, so the width of 4 adds no padding.
  struct Case {
    const char16_t* text;
    std::vector<ULONG_PTR> arguments;
    const char16_t* expected;
  } cases[] = {
      {u"%1 and %2", {Arg(u"one"), Arg(u"two")}, u"one and two"},
      {u"%2 before %1", {Arg(u"one"), Arg(u"two")}, u"two before one"},
      {u"%1!d! of %2!u! agree", {4, 5}, u"4 of 5 agree"},
      {u"%1!08x!|%1!-4d!|", {0xBEEF}, u"0000beef|48879|"},
      // A * width or precision takes the next argument: after %1!*.*s! the next insert is %4.
      {u"%1!*.*s! %4 %5!*s!", {4, 2, Arg(u"Bill"), Arg(u"Bob"), 6, Arg(u"Bill")},
       u"  Bi Bob   Bill"},
      {u"%1!S!", {reinterpret_cast<ULONG_PTR>("narrow")}, u"narrow"},
      {u"100%% sure", {}, u"100% sure"},
      {u"line%nnext", {}, u"line\r\nnext"},
      {u"a%rb%tc", {}, u"a\rb\tc"},
      {u"a%.b% c%!", {}, u"a.b c!"},
      {u"%1%! done", {Arg(u"x")}, u"x! done"},
      {u"kept%0 and cut", {}, u"kept"},
      {u"text\r\n", {}, u"text\r\n"},  // the text's own line break stays without a width flag
      // Two digits at most: %123 is %12 followed by "3".
      {u"%123",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Arg(u"twelve")},
       u"twelve3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kernel::ToUtf8(c.text));
    EXPECT_EQ(FromString(c.text, c.arguments), c.expected);
  }
}

TEST_F(FormatMessage, IgnoreInsertsAndLineWidth) {
  // Ignoring inserts leaves %1 and %2!d! as written, but %n is still turned into a line break.
  // That is why an empty argument list does no harm here.
  EXPECT_EQ(FromString(u"%1 and %2!d!%n", {}, FORMAT_MESSAGE_IGNORE_INSERTS), u"%1 and %2!d!\r\n");
  // The width mask drops the text's own line breaks and keeps the hard ones.
  EXPECT_EQ(FromString(u"one\r\ntwo%nthree", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK),
            u"one two\r\nthree");
  // An insert with no arguments at all is refused.
  WCHAR buffer[16];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, buffer, 16, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FormatMessage, FromTheModulesOwnCatalogueAsTheServiceAsksForIt) {
  WCHAR text[1024];
  // The slot number is the message's second insert, so it sits at index 1; the 0 before it only
  // holds the first place.
  const ULONG_PTR arguments[] = {0, Arg(u"3")};
  const DWORD stored = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_,
      kSpeedMismatch, 0, text, 1024,
      reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments)));
  const std::u16string expected =
      u"The adapter in slot 3 cannot be powered on because of a PCI bus-to-adapter speed "
      u"mismatch.\r\n";
  // The count includes the message's closing line break but not the terminator.
  EXPECT_EQ(stored, expected.size());
  EXPECT_EQ(std::u16string(text), expected);
  // The same language asked for by number finds it; another language does not.
  EXPECT_NE(FormatMessageW(0x2800, module_, kPowerFault, 0x0409, text, 1024,
                           reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments))),
            0u);
}

TEST_F(FormatMessage, FailuresSayWhatIsMissingAndLeaveTheBufferAlone) {
  const ULONG_PTR arguments[] = {0, Arg(u"3")};
  auto* args = reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments));
  // The flags value 0x2800 is FORMAT_MESSAGE_FROM_HMODULE with FORMAT_MESSAGE_ARGUMENT_ARRAY. Most
  // cases spoil one thing in an otherwise valid call, so the expected error can be tied to that
  // thing. Language 0 leaves the choice of language to the search, while 0x0407 asks for one the
  // catalogue lacks.
  struct Case {
    const char* what;
    DWORD flags;
    LPCVOID source;
    DWORD id;
    DWORD language;
    DWORD size;
    DWORD error;
  } cases[] = {
      {"no such message", 0x2800, module_, 0x12345, 0, 64, ERROR_MR_MID_NOT_FOUND},
      {"no such language", 0x2800, module_, kPowerFault, 0x0407, 64,
       ERROR_RESOURCE_LANG_NOT_FOUND},
      {"no program module in the calling process", 0x2800, nullptr, kPowerFault, 0,
       64, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"a module handle that is none", 0x2800, reinterpret_cast<LPCVOID>(0x1234),
       kPowerFault, 0, 64, ERROR_MOD_NOT_FOUND},
      {"a buffer too small", 0x2800, module_, kPowerFault, 0, 10,
       ERROR_INSUFFICIENT_BUFFER},
      {"no source", FORMAT_MESSAGE_ARGUMENT_ARRAY, module_, kPowerFault, 0, 64,
       ERROR_INVALID_PARAMETER},
      {"a string and a module at once", 0x2800 | FORMAT_MESSAGE_FROM_STRING, u"x", 0, 0, 64,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The array is refilled for each case and has 64 elements even where the call is told 10, so
    // the text shows whether a failing call wrote anything.
    WCHAR buffer[64] = {u'u', u'n', u't', u'o', u'u', u'c', u'h', u'e', u'd', 0};
    EXPECT_EQ(FormatMessageW(c.flags, c.source, c.id, c.language, buffer, c.size, args), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::u16string(buffer), u"untouched");
  }
}

TEST_F(FormatMessage, AllocatedBufferIsFreedWithLocalFree) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is really the address of a pointer,
  // which the call sets to memory the caller must free. The size then means a minimum allocation,
  // so 0 is allowed.
  LPWSTR allocated = nullptr;
  const ULONG_PTR arguments[] = {0, Arg(u"7")};
  const DWORD stored = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | 0x2800, module_, kUnexpectedRemoval, 0,
      reinterpret_cast<LPWSTR>(&allocated), 0,
      reinterpret_cast<va_list*>(const_cast<ULONG_PTR*>(arguments)));
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated),
            u"The adapter in hotplug slot 7 has been unexpectedly removed.\r\n");
  EXPECT_EQ(stored, std::u16string(allocated).size());
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(allocated), nullptr);
  EXPECT_EQ(LocalFree(allocated), allocated);  // freed already: handed back as a failure
}

TEST_F(FormatMessage, LoadStringCutsToTheBufferAndReportsWhatItCopied) {
  WCHAR buffer[100];
  EXPECT_EQ(LoadStringW(module_, 1, buffer, 100), 36);
  EXPECT_EQ(std::u16string(buffer), u"Ferro Tessaro LiveSlot Alert Service");
  // The size counts the terminator: 6 leaves room for the five characters of "Ferro", and 5 is
  // returned, not the full length of 36.
  EXPECT_EQ(LoadStringW(module_, 1, buffer, 6), 5);
  EXPECT_EQ(std::u16string(buffer), u"Ferro");
  EXPECT_EQ(LoadStringW(module_, 3, buffer, 100), 34);
  EXPECT_EQ(buffer[0], u'\n');
  // A size of 0 asks for the string itself, read-only and not terminated.
  const WCHAR* itself = nullptr;
  // The buffer argument is the address of a pointer in this form. As the string has no terminator,
  // the returned 8 is the one way to know where it ends.
  EXPECT_EQ(LoadStringW(module_, 2, reinterpret_cast<LPWSTR>(&itself), 0), 8);
  EXPECT_EQ(std::u16string(itself, 8), u"FERROSVC");
  EXPECT_EQ(LoadStringW(module_, 99, buffer, 100), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  // Unlike a failing FormatMessageW, a failing LoadStringW empties the buffer, so the earlier
  // string does not linger.
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(FormatMessage, LstrcatWAppendsAndWsprintfWFormats) {
  WCHAR text[64] = u"fault.\r\n";
  EXPECT_EQ(lstrcatW(text, u"\nRemove it."), text);
  EXPECT_EQ(std::u16string(text), u"fault.\r\n\nRemove it.");
  // The result counts characters without the terminator: 8 for the name, 8 for " error: " and 2
  // for "-5". Neither function is told the buffer's size, so the 64 elements must suffice.
  EXPECT_EQ(wsprintfW(text, u"%s error: %d", u"FERROSVC", -5), 18);
  EXPECT_EQ(std::u16string(text), u"FERROSVC error: -5");
}

}  // namespace
