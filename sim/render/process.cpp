/*
 * Starts other programs directly from an argument list and waits for them to end. One way captures
 * both outputs through pipes while feeding the input, in a single poll loop that runs until all
 * three pipes are closed, and then collects the exit status. The other lets the program share this
 * one's streams and just waits. Both need at least one argument, since the first names the
 * program.
 */
#include "render/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ferro::sim {
namespace {

// The pointers lead into the caller's strings, so these must outlive the spawn call and stay
// unchanged. The closing null marks the end of the list for the spawned program.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A signal handled by this process can interrupt the wait, which is then taken up again. A program
// ended by a signal has no exit status and gives -1.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends. Otherwise it would hold the
  // writing end of its own input and never see that input end. The copies made by dup2 below don't
  // carry the flag, so 0, 1 and 2 stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  std::vector<char*> args = Argv(argv);
  // The spawn call returns its error number instead of setting errno, so the message below is made
  // from this value.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. If this process kept the writing ends of the
  // outputs, reading them would never come to an end and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.error = argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  result.started = true;
  // A program that stops reading must not end this one.
  struct sigaction ignore {}, previous {};
  // Ignoring the signal makes a write to a closed pipe fail with an error, which the loop handles.
  // The setting holds for the whole process until it is restored at the end. It comes after the
  // spawn because a child would inherit an ignored signal.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  std::size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, closing at once lets the program see the end of its input immediately.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  char buffer[8192];
  // A closed pipe is set to -1, which poll skips. Both outputs are watched together, so neither is
  // left unread while this waits for the other.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // A hang-up can come without readable data. It must still lead to a read, which returns 0
      // and closes the pipe; otherwise poll would keep returning at once.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Reached at the end of the output or on a real error. An interrupted read leaves the pipe
        // open for the next round.
        close(fd);
        fd = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // The program no longer takes input, so the rest is dropped by counting it as written, and
      // the block below closes the pipe.
      if (n < 0 && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Closed outputs don't mean that the program has ended, so it is still waited for here; this
  // also releases its process entry.
  result.exit_status = Wait(pid);
  sigaction(SIGPIPE, &previous, nullptr);
  return result;
}

int RunProgramInline(const std::vector<std::string>& argv) {
  // The child writes straight to the same output, so text still buffered here would otherwise
  // appear after the child's.
  std::cout.flush();
  pid_t pid = 0;
  std::vector<char*> args = Argv(argv);
  const int spawned = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (spawned != 0) {
    std::cerr << "ferrosim: cannot run " << argv[0] << ": " << std::strerror(spawned) << "\n";
    return 127;
  }
  return Wait(pid);
}

}  // namespace ferro::sim
