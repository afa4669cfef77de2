// A file that appears whole or not at all: written to a temporary file beside it and renamed
// over the target when complete, so that a run that fails half-way leaves no partial report.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace ferro::sim {

class OutputFile {
 public:
  // Creates the temporary file; `error` says why when it cannot (the directory is missing or
  // not writable), and the object is then unusable.
  static std::unique_ptr<OutputFile> Create(const std::string& path, std::string& error);

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless Commit() succeeded

  std::ostream& stream() { return stream_; }
  // Flushes, closes and renames onto the target; false with `error` set when that fails.
  bool Commit(std::string& error);

 private:
  OutputFile(std::string path, std::string temporary);

  std::string path_;
  std::string temporary_;
  std::ofstream stream_;
  bool committed_ = false;
};

// A command's output named on its command line: "-" is standard output, any other name a file
// created before the work starts (so that a name that cannot be written is refused at once) and
// put in place whole at the end. `refusal` begins the message printed when the file cannot be
// created or put in place ("ferrosim: run: cannot write the report to 'r.json'").
class CommandOutput {
 public:
  // False, with the reason printed, when the file cannot be created.
  bool Open(const std::string& path, std::string refusal);
  // Writes `text` to standard output or to the file and puts the file in place; false, with the
  // reason printed, when that fails.
  bool Write(std::string_view text);

 private:
  std::unique_ptr<OutputFile> file_;
  std::string refusal_;
};

}  // namespace ferro::sim
