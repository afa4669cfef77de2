// The interactive desktop: the message boxes programs show there and the operator who dismisses
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

struct MessageBoxRecord {
  int id = 0;             // 1, 2, ... in the order shown
  uint32_t process = 0;   // the showing process's id
  std::u16string caption;
  std::u16string text;
  uint32_t style = 0;     // the uType given
  int shown_step = -1;
  std::optional<int> dismissed_step;  // by the operator
  std::optional<int> closed_step;     // by the end of the showing process
  int result = 0;                     // the button the operator chose
};

// Every box shown, in order.
std::vector<MessageBoxRecord> MessageBoxes();
// The box on top of the screen (the latest still showing), if any.
std::optional<MessageBoxRecord> TopMessageBox();
// The operator dismisses the top box with its default button (OK for MB_OK); the MessageBoxW call
// that showed it then returns. False when no box is showing.
bool DismissTopMessageBox();

}  // namespace win32
