// The Win32 objects that handles name, the processes and threads that own them, and the
// calling thread's context. Everything here is guarded by the scheduler's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/loader.h"
#include "kernel/system.h"
#include "kernel/user_io.h"
#include "win32api/windows.h"

namespace win32::detail {

class Object {
 public:
  virtual ~Object() = default;
  virtual const char* Kind() const = 0;
  // For waits: whether a wait on the object is satisfied now, and what satisfying it does to
  // the object (an auto-reset event resets).
  virtual bool Waitable() const { return false; }
  virtual bool Signalled() const { return false; }
  virtual void Acquire() {}
  // Where the thread that last signalled it stood, so that a thread woken by it records after.
  virtual kernel::SequencePlace Cause() const { return {}; }
  // Its handle has been closed, by CloseHandle or by the end of its process. Called without the
  // lock held, since closing a file calls into drivers, whose completions take it.
  virtual void Closed() {}
};

class Event final : public Object {
 public:
  Event(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}
  const char* Kind() const override { return "event"; }
  bool Waitable() const override { return true; }
  bool Signalled() const override { return signalled_; }
  void Acquire() override {
    if (!manual_reset_) signalled_ = false;
  }
  void Set() {
    signalled_ = true;
    cause_ = kernel::CurrentPlace();
  }
  void Reset() { signalled_ = false; }
  kernel::SequencePlace Cause() const override { return cause_; }

 private:
  bool manual_reset_;
  bool signalled_;
  kernel::SequencePlace cause_;
};

struct Process;

class Thread final : public Object {
 public:
  const char* Kind() const override { return "thread"; }
  bool Waitable() const override { return true; }
  bool Signalled() const override { return ended; }

  uint32_t id = 0;
  Process* process = nullptr;
  bool ended = false;
  bool suspended = false;
  DWORD exit_code = STILL_ACTIVE;
  std::thread host;  // the real thread underneath
};

// A process's handle table: handles 4, 8, 12, ... as the platform hands them out.
class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<Object> object);
  std::shared_ptr<Object> Lookup(HANDLE handle) const;
  // Removes the entry; the object, if this was the last reference through a handle.
  std::shared_ptr<Object> Remove(HANDLE handle);
  std::vector<HANDLE> Handles() const;
  bool Empty() const { return entries_.empty(); }

 private:
  std::map<uintptr_t, std::shared_ptr<Object>> entries_;
  uintptr_t next_ = 4;
};

struct Process {
  uint32_t id = 0;
  const kernel::Module* program = nullptr;  // null for the host (threads the stand-in did not start)
  std::string service;  // the service the manager started it for, empty when started by hand
  std::string account = "LocalSystem";
  kernel::user::Token token = kernel::user::Token::System;
  kernel::user::ProcessId kernel_process = 0;  // on the I/O manager's side, made at first use
  bool interactive = true;  // on the interactive desktop (a program run by hand)
  HandleTable handles;
  std::vector<std::shared_ptr<Thread>> threads;
  bool ending = false;  // its first thread's entry returned: every other thread is ended
  bool ended = false;
  int exit_code = 0;
};

// The calling thread's thread record (null for a thread the stand-in did not start) and its
// process (the host process for such a thread).
Thread* CurrentThread();
Process& CurrentProcess();
void SetCurrentThread(Thread* thread);
// The process on the I/O manager's side, made at first use. Not under the lock.
kernel::user::ProcessId KernelProcess(Process& process);

// The machine's processes; the host is always there.
Process& HostProcess();
Process& NewProcess(const kernel::Module* program);
std::vector<Process*> Processes();
void ResetProcesses();  // at boot and shutdown, once every process has ended

// The object behind a handle of the calling thread's process, of the type asked for; null
// otherwise, with ERROR_INVALID_HANDLE as the last error.
template <typename T>
std::shared_ptr<T> Reference(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(CurrentProcess().handles.Lookup(handle));
  if (!object) ::SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace win32::detail
