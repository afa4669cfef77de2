// The interactive desktop's message boxes, and the operator who dismisses them.
#include "injected_faults.h"
#include "kernel/system.h"
#include "objects.h"
#include "process.h"
#include "scheduler.h"
#include "win32/desktop.h"

namespace win32 {
namespace detail {
namespace {

// Holds the shown, dismissed and closed boxes alike, in the order they were shown. Entries stay
// until ResetDesktop, so a position in the list stays valid while a caller waits on it. Except in
// ResetDesktop, the callers in view that need the scheduler's lock take it before touching the
// list.
std::vector<MessageBoxRecord>& boxes() {
  static std::vector<MessageBoxRecord> all;
  return all;
}

bool Showing(const MessageBoxRecord& box) { return !box.dismissed_step && !box.closed_step; }

// The button a box's default stands for: its first, second or third.
int DefaultButton(UINT style) {
  // Rows follow the type value in the low four bits of the style, and columns follow the
  // default-button bits. For example, MB_YESNOCANCEL | MB_DEFBUTTON2 is 0x103, so kind is 3 and
  // which is 1, giving IDNO. There are seven rows, and MessageBoxW rejects types above 6 before a
  // style is stored.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},            {IDOK, IDCANCEL, IDCANCEL},   {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},       {IDYES, IDNO, IDNO},          {IDRETRY, IDCANCEL, IDCANCEL},
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
  const unsigned kind = style & MB_TYPEMASK;
  const unsigned which = (style >> 8) & 0x3;
  // The two button bits can also read 3, which has no column and falls back to the first button.
  return kButtons[kind][which > 2 ? 0 : which];
}

void CloseBoxesOf(Process& process) {
  for (auto& box : boxes()) {
    // A box the operator has already dismissed keeps its record of that. Marking closed_step
    // instead of dismissed_step makes the wait condition in MessageBoxW answer 0 rather than a
    // button.
    if (box.process != process.id || !Showing(box)) continue;
    box.closed_step = kernel::CurrentStep();
    kernel::Follow(box.place);  // gone after it was shown, whoever saw it last
    box.gone_place = kernel::NextPlace();
  }
}

}  // namespace

// A waiting MessageBoxW keeps an index into this list, so no such wait may be outstanding here.
void ResetDesktop() { boxes().clear(); }
void RegisterDesktopHooks() { OnProcessEnded(CloseBoxesOf); }

}  // namespace detail

std::vector<MessageBoxRecord> MessageBoxes() {
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  return detail::boxes();
}

std::optional<MessageBoxRecord> TopMessageBox() {
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  auto& all = detail::boxes();
  // Searches from the newest box backwards. Boxes that are not interactive are passed over, so the
  // operator can neither see nor dismiss them.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->interactive && detail::Showing(*it)) return *it;
  }
  return std::nullopt;
}

bool DismissTopMessageBox() {
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  auto& all = detail::boxes();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->interactive && detail::Showing(*it)) {
      it->dismissed_step = kernel::CurrentStep();
      kernel::Follow(it->place);  // the operator dismisses what is shown
      it->gone_place = kernel::NextPlace();
      it->result = detail::DefaultButton(it->style);
      // The result is stored before this call, so the MessageBoxW waiting on this box finds the
      // button when its condition is tested again.
      detail::Scheduler::Get().Changed();
      return true;
    }
  }
  return false;
}

}  // namespace win32

using namespace win32::detail;

extern "C" {

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style) {
  // Comes before the lock below, because CallFails may take the same lock to find the calling
  // module.
  if (CallFails("MessageBoxW", __builtin_return_address(0))) return 0;
  const bool service_notification = (style & MB_SERVICE_NOTIFICATION) != 0;
  if ((style & MB_TYPEMASK) > 6 || (service_notification && owner != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (owner != nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // the stand-in has no windows
    return 0;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  win32::MessageBoxRecord box;
  box.id = static_cast<int>(boxes().size()) + 1;
  box.process = process.id;
  box.caption = caption != nullptr ? caption : u"Error";
  box.text = text != nullptr ? text : u"";
  box.style = style;
  box.interactive =
      process.interactive || service_notification || (style & MB_DEFAULT_DESKTOP_ONLY) != 0;
  box.shown_step = kernel::CurrentStep();
  box.place = kernel::NextPlace();
  // An index, not a reference: another thread may show a box during the wait, and push_back can
  // then move the elements.
  const size_t index = boxes().size();
  boxes().push_back(box);
  Scheduler::Get().Changed();
  Thread* self = CurrentThread();
  auto result = Scheduler::Get().Wait<int>(
      lock,
      [index]() -> std::optional<int> {
        const auto& shown = boxes()[index];
        if (shown.dismissed_step) return shown.result;
        if (shown.closed_step) return 0;
        return std::nullopt;
      },
      [self] { return self != nullptr && self->process->ending; }, std::nullopt, self != nullptr);
  return *result;
}

}  // extern "C"
