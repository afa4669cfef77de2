// Threaded requests (IoBuildSynchronousFsdRequest, IoBuildDeviceIoControlRequest and the PnP
// manager's own synchronous requests) belong to the thread that built them. Their completion is
// finished in that thread, as the platform does with a kernel APC: the IO_STATUS_BLOCK and the
// event are set when that thread runs below APC_LEVEL (at once, when the completing thread is the
// requester itself at PASSIVE_LEVEL; otherwise at its next wait, when it reads an event's state,
// or when it lowers its IRQL).
#pragma once

#include <functional>

#include "kapi/kernel.h"

namespace kernel::detail {

// The calling thread as the owner of threaded requests (stored in Tail.Overlay.Thread).
PVOID CurrentRequestThread();

// Finishes a threaded request in `thread`: now, when that is the calling thread and it runs
// below APC_LEVEL or when that thread has ended; else queued for it. `event` is the event the
// finish sets (a thread waiting for it above APC_LEVEL could never run the finish: a finding
// for `device`, and the finish runs in the waiter so that the machine goes on).
void FinishInThread(PVOID thread, PKEVENT event, PDEVICE_OBJECT device,
                    std::function<void()> finish);

// Whether a finish for `thread` would run now (see FinishInThread); when it would, what the
// calling thread had queued has run. The caller then finishes in place, without building the
// finish that FinishInThread would queue.
bool FinishesNow(PVOID thread);

// Runs what is queued for the calling thread, when its IRQL lets it: called where a thread
// lowers its IRQL below APC_LEVEL.
void RunThreadCompletions();

// For a thread that waits for `waited` under the dispatcher lock: whether it has completions to
// run now (below APC_LEVEL any; above it the one that sets `waited`, which it could never run).
bool CompletionsDue(const DISPATCHER_HEADER* waited);
// Runs them, with the dispatcher lock not held; above APC_LEVEL first a finding against the
// waiting routine (`caller`).
void RunDueCompletions(const DISPATCHER_HEADER* waited, const void* caller);

}  // namespace kernel::detail
