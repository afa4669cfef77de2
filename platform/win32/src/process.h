// Starting and ending the threads and processes of programs.
#pragma once

#include <functional>
#include <memory>

#include "objects.h"

namespace win32::detail {

// Starts a thread of `process` running `body` (suspended until ResumeThread when asked). Under
// the lock. The program's first thread, which runs its entry, ends the process when it returns.
std::shared_ptr<Thread> StartThread(Process& process, std::function<DWORD()> body,
                                    bool suspended, bool first_of_program = false);

// Whether a process still running runs the program. The stand-in maps each program once, so
// processes of one program at the same time would share its globals. Under the lock.
bool ProgramRunning(const kernel::Module* program);

// Ends every process, joins every thread and forgets them (shutdown and boot). Not under the
// lock.
void EndAllProcesses();

// The calling thread is ending its process from inside (the program entry returned): ends the
// other threads, closes the process's handles and boxes. Not under the lock.
void EndProcessFromFirstThread(Process& process);

// Hooks run when a process has ended (under the lock): the desktop closes its boxes, the
// manager marks its service stopped.
void OnProcessEnded(void (*hook)(Process& process));

}  // namespace win32::detail
