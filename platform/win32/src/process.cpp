/*
 * Keeps the machine's processes, threads and handle tables in one registry and takes them from
 * start to end. StartThread runs a body on a real thread; when a program's first thread is done,
 * EndProcessFromFirstThread marks the process as ending, joins its other threads and closes its
 * handles. EndAllProcesses does this for the whole machine and then starts the registry afresh.
 * The scheduler's lock guards the shared state, but it is let go around joins, Closed() and calls
 * to the I/O manager.
 */
#include "process.h"

#include <cstdio>
#include <list>

#include "scheduler.h"

namespace win32::detail {
namespace {

thread_local Thread* current_thread = nullptr;

struct Registry {
  std::list<Process> processes;  // the host first; stable addresses
  uint32_t next_process_id = 8;
  uint32_t next_thread_id = 12;
  std::vector<void (*)(Process&)> ended_hooks;
  Registry() { Reset(); }
  // Leaves ended_hooks alone, so hooks registered once still run after a reboot. The fresh first
  // entry is the host, with id 0; programs get 8, 12, 16 and so on.
  void Reset() {
    processes.clear();
    processes.emplace_back();
    next_process_id = 8;
    next_thread_id = 12;
  }
};

// Built at first use, so that hooks can be registered from another file's static initialisers,
// whatever order those run in.
Registry& registry() {
  static Registry r;
  return r;
}

// Waits for a thread to end, for a while: a thread that never calls the platform again cannot be
// ended, and is then left to itself.
void Join(Thread& thread) {
  // Threads joined earlier are no longer joinable, and a thread that joined itself would wait for
  // ever.
  if (!thread.host.joinable() || thread.host.get_id() == std::this_thread::get_id()) return;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // The flag is waited for first because std::thread::join has no time limit. Once it is set, the
  // thread has little left but to return, so the join is short.
  const bool ended =
      Scheduler::Get().WaitUntil(lock, [&] { return thread.ended; }, std::chrono::seconds(10));
  lock.unlock();
  if (ended) {
    thread.host.join();
  } else {
    std::fprintf(stderr, "win32: thread %u of process %u does not end; left running\n",
                 thread.id, thread.process->id);
    // Destroying a std::thread that is still joinable terminates the whole program, so it is
    // detached first.
    thread.host.detach();
  }
}

void CloseEverything(Process& process) {
  std::vector<std::shared_ptr<Object>> closing;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Handles() returns a copy of the values, so removing entries does not disturb the loop. The
  // objects stay alive in `closing` until Closed() has run on them without the lock.
  for (HANDLE handle : process.handles.Handles()) closing.push_back(process.handles.Remove(handle));
  const kernel::user::ProcessId kernel_process = process.kernel_process;
  lock.unlock();
  for (auto& object : closing) object->Closed();
  // The I/O manager closes what is left of the process's files and withdraws its registrations.
  if (kernel_process != 0) kernel::user::EndProcess(kernel_process);
  lock.lock();
  // The hooks run and `ended` is set in one hold of the lock, so whoever sees `ended` also sees
  // what the hooks did. The hooks themselves still find it false.
  for (auto hook : registry().ended_hooks) hook(process);
  process.ended = true;
  Scheduler::Get().Changed();
}

}  // namespace

HANDLE HandleTable::Insert(std::shared_ptr<Object> object) {
  const uintptr_t value = next_;
  // A closed handle's value is not given to the next object: after 4 is removed, the next insert
  // still gets 8, so a stale 4 finds nothing.
  next_ += 4;
  entries_[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> HandleTable::Lookup(HANDLE handle) const {
  auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<Object> HandleTable::Remove(HANDLE handle) {
  auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == entries_.end()) return nullptr;
  auto object = std::move(it->second);
  entries_.erase(it);
  return object;
}

std::vector<HANDLE> HandleTable::Handles() const {
  std::vector<HANDLE> handles;
  for (const auto& [value, object] : entries_) handles.push_back(reinterpret_cast<HANDLE>(value));
  return handles;
}

Thread* CurrentThread() { return current_thread; }
void SetCurrentThread(Thread* thread) { current_thread = thread; }
Process& CurrentProcess() {
  return current_thread != nullptr ? *current_thread->process : HostProcess();
}
Process& HostProcess() { return registry().processes.front(); }

kernel::user::ProcessId KernelProcess(Process& process) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  if (process.kernel_process != 0) return process.kernel_process;
  // Copied while the lock is held, since CreateProcess runs without it.
  const kernel::user::Token token = process.token;
  const std::string name = process.program != nullptr ? process.program->name : "host";
  lock.unlock();
  const kernel::user::ProcessId made = kernel::user::CreateProcess(token, name);
  lock.lock();
  if (process.kernel_process != 0) {  // another thread of the process made it first
    lock.unlock();
    kernel::user::EndProcess(made);
    lock.lock();
  } else {
    process.kernel_process = made;
  }
  return process.kernel_process;
}

// A process counts until CloseEverything is through with it, so one that is still ending counts as
// running.
bool ProgramRunning(const kernel::Module* program) {
  for (const Process& process : registry().processes) {
    if (process.program == program && !process.ended) return true;
  }
  return false;
}

Process& NewProcess(const kernel::Module* program) {
  // A new process of a program begins with the program's data as loaded, as a fresh image of it
  // would: a service started again after a stop counts its check-points from 1 again.
  if (program != nullptr && !ProgramRunning(program)) kernel::RestoreModuleData(*program);
  // Added only after the check above, as the new entry would itself make the program look running.
  Process& process = registry().processes.emplace_back();
  process.id = registry().next_process_id;
  registry().next_process_id += 4;
  process.program = program;
  return process;
}

std::vector<Process*> Processes() {
  std::vector<Process*> all;
  for (auto& process : registry().processes) all.push_back(&process);
  return all;
}

void OnProcessEnded(void (*hook)(Process&)) {
  // Registering the same hook twice keeps one entry, so it runs once for each process.
  for (auto known : registry().ended_hooks) {
    if (known == hook) return;
  }
  registry().ended_hooks.push_back(hook);
}

std::shared_ptr<Thread> StartThread(Process& process, std::function<DWORD()> body,
                                    bool suspended, bool first_of_program) {
  auto thread = std::make_shared<Thread>();
  thread->id = registry().next_thread_id;
  registry().next_thread_id += 4;
  thread->process = &process;
  thread->suspended = suspended;
  const bool first = first_of_program;
  process.threads.push_back(thread);
  // Counted before the real thread exists, so WaitIdle cannot find the machine idle in between.
  Scheduler::Get().ThreadStarted();
  Thread* raw = thread.get();
  // The place is captured here, on the creating thread. As the caller holds the lock, the new
  // thread stops at its own Lock until the caller lets go, and `host` is assigned by then.
  thread->host = std::thread([raw, first, cause = kernel::CurrentPlace(), body = std::move(body)] {
    SetCurrentThread(raw);
    kernel::Follow(cause);  // what the new thread records comes after its creation
    DWORD exit_code = 0;
    try {
      {
        Scheduler::Lock lock(Scheduler::Get().mutex());
        Scheduler::Get().Wait<bool>(
            lock, [raw]() -> std::optional<bool> {
              if (raw->suspended) return std::nullopt;
              return true;
            },
            [raw] { return raw->process->ending; }, std::nullopt, true);
      }
      exit_code = body();
    } catch (const ThreadTerminated&) {
      // Termination arrives as an exception, so destructors in the body still run.
      exit_code = ERROR_PROCESS_ABORTED;
    }
    // Done before this thread is marked ended and uncounted, so the machine is not idle until the
    // process is closed. It also runs when the body was terminated.
    if (first) EndProcessFromFirstThread(*raw->process);
    Scheduler::Lock lock(Scheduler::Get().mutex());
    raw->exit_code = exit_code;
    raw->ended = true;
    Scheduler::Get().ThreadEnded();
    Scheduler::Get().Changed();
  });
  return thread;
}

void EndProcessFromFirstThread(Process& process) {
  std::vector<std::shared_ptr<Thread>> others;
  {
    Scheduler::Lock lock(Scheduler::Get().mutex());
    process.ending = true;
    // Makes every waiter check its termination condition again, which frees threads blocked in a
    // wait.
    Scheduler::Get().Changed();
    for (auto& thread : process.threads) {
      if (thread.get() != CurrentThread()) others.push_back(thread);
    }
  }
  // Joined without the lock, which each thread needs in order to end. Handles are closed
  // afterwards, so threads still unwinding find them open.
  for (auto& thread : others) Join(*thread);
  CloseEverything(process);
}

void EndAllProcesses() {
  std::vector<std::shared_ptr<Thread>> threads;
  {
    Scheduler::Lock lock(Scheduler::Get().mutex());
    for (auto& process : registry().processes) {
      // All processes are marked before the first join, so their threads wind down side by side
      // instead of one after another.
      process.ending = true;
      for (auto& thread : process.threads) threads.push_back(thread);
    }
    Scheduler::Get().Changed();
  }
  for (auto& thread : threads) Join(*thread);
  for (auto& process : registry().processes) {
    // A process whose first thread finished has closed itself already; closing it again would run
    // the hooks twice.
    if (!process.ended) CloseEverything(process);
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Every Process pointer or reference taken before this is dead afterwards.
  registry().Reset();
}

}  // namespace win32::detail
