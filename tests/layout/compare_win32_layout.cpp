// Our Win32 API's layouts against the cross toolchain's Win32 headers (win32_fields.def).
#include "layout_compare.h"
#include "win32api/windows.h"

int main(int argc, char **argv) {
  std::vector<layout::Entry> entries;
#include "win32_fields.def"
  return layout::Compare(argc, argv, entries, {});
}
