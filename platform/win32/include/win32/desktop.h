// The interactive desktop: the message boxes programs show there and the operator who dismisses
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/system.h"

namespace win32 {

struct MessageBoxRecord {
  int id = 0;             // 1, 2, ... in the order shown
  uint32_t process = 0;   // the showing process's id
  std::u16string caption;
  std::u16string text;
  uint32_t style = 0;     // the uType given
  // On the interactive desktop, where the operator sees it: a box of a program run by hand, or of
  // a service that asked for MB_SERVICE_NOTIFICATION (or MB_DEFAULT_DESKTOP_ONLY). A service's
  // other boxes go to its own invisible desktop and stay there until its process ends.
  bool interactive = true;
  int shown_step = -1;
  std::optional<int> dismissed_step;  // by the operator
  std::optional<int> closed_step;     // by the end of the showing process
  int result = 0;                     // the button the operator chose
  kernel::SequencePlace place;        // among the machine's records, as it was shown
  std::optional<kernel::SequencePlace> gone_place;  // and as it was dismissed or closed
};

// Every box shown, in order.
std::vector<MessageBoxRecord> MessageBoxes();
// The box on top of the interactive desktop (the latest still showing there), if any.
std::optional<MessageBoxRecord> TopMessageBox();
// The operator dismisses the top box with its default button (OK for MB_OK); the MessageBoxW call
// that showed it then returns. False when no box is showing.
bool DismissTopMessageBox();

}  // namespace win32
