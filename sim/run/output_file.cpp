/*
 * Writes a command's output so that the target path only ever receives a complete file. Text goes
 * to a temporary file beside the target, and Commit renames it into place; an OutputFile destroyed
 * without a successful commit removes its temporary. CommandOutput puts standard output behind the
 * same calls, so Open must come before Write.
 */
#include "run/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ferro::sim {

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, std::string& error) {
  // Beside the target, so that the rename stays on one file system.
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkstemp needs a writable, terminated string, since it replaces the six X characters in place.
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // Only the name is needed from here on: the constructor opens the file again as a stream.
  close(fd);
  std::unique_ptr<OutputFile> file(new OutputFile(path, name.data()));
  if (!file->stream_) {
    error = std::strerror(errno);
    return nullptr;
  }
  return file;
}

OutputFile::OutputFile(std::string path, std::string temporary)
    : path_(std::move(path)), temporary_(std::move(temporary)),
      stream_(temporary_, std::ios::binary | std::ios::trunc) {}

OutputFile::~OutputFile() {
  if (committed_) return;
  stream_.close();
  std::remove(temporary_.c_str());
}

bool OutputFile::Commit(std::string& error) {
  stream_.flush();
  const bool written = static_cast<bool>(stream_);
  stream_.close();
  // Closing can fail as well, so the stream is checked again before the rename.
  if (!written || stream_.fail()) {
    error = "writing failed";
    return false;
  }
  // mkstemp makes the file readable by its owner only; a report is an ordinary file.
  const mode_t mask = umask(0);
  umask(mask);
  // The umask can only be read by setting it, hence the two calls. A mask of 022 gives mode 0644.
  chmod(temporary_.c_str(), 0666 & ~mask);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

bool CommandOutput::Open(const std::string& path, std::string refusal) {
  refusal_ = std::move(refusal);
  // No file is created, and Write takes the null file_ as standard output.
  if (path == "-") return true;
  std::string error;
  file_ = OutputFile::Create(path, error);
  if (file_) return true;
  std::cerr << refusal_ << ": " << error << "\n";
  return false;
}

bool CommandOutput::Write(std::string_view text) {
  if (!file_) {
    std::cout << text;
    return true;
  }
  file_->stream() << text;
  std::string error;
  if (file_->Commit(error)) return true;
  std::cerr << refusal_ << ": " << error << "\n";
  return false;
}

}  // namespace ferro::sim
