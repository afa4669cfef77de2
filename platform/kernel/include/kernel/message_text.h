// The message texts' insert syntax, shared by the event log's rendering and the Win32 message
// formatter: %1 .. %99 with an optional "!printf format!", %0, %%, %n, %r, %t, %b, "% ", "%.",
// "%!". What an insert becomes is the caller's: its strings, or its arguments formatted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

struct MessageExpansion {
  // Insert `number` (1 to 99) with its printf format ("s" when the text gives none); nullopt
  // leaves the insert as it stands in the text, format and all.
  std::function<std::optional<std::u16string>(unsigned number, std::u16string_view format)>
      insert;
  // 0: the text's own line breaks are kept. Otherwise they are dropped (a space where text
  // follows) and only %n breaks a line; a width other than 0xFF also breaks lines longer than
  // it at their last space.
  unsigned max_width = 0;
};

std::u16string ExpandMessage(std::u16string_view text, const MessageExpansion& expansion);

}  // namespace kernel
