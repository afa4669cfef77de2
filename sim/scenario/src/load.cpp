/*
 * Turns a scenario's text into either a Scenario or a list of messages. The file and stream entry
 * points gather the bytes and pass them to LoadScenarioText, which checks the encoding, parses the
 * YAML and requires a single document that is not empty. A failure up to there returns at once
 * with one message, since the later stages need the result. Reading and the cross checks share one
 * Problems, so their messages come out together.
 */
#include "scenario/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/exceptions.h>

#include "checks.h"
#include "problems.h"
#include "read_scenario.h"
#include "text_checks.h"
#include "yaml_tree.h"

namespace ferro::scenario {
namespace {

// Goes through Problems so that a single message is formatted like those of the checks.
LoadResult Refused(const std::string& file_name, SourcePosition where, const std::string& text) {
  Problems problems;
  problems.Add(where, text);
  return {std::nullopt, problems.Format(file_name)};
}

// A message about the file as a whole, which has no line to point at.
LoadResult RefusedFile(const std::string& path, const std::string& text) {
  return {std::nullopt, {EscapeControls(path) + ": " + text}};
}

bool HoldsNothing(const YamlNode& document) { return document.IsNull(); }

}  // namespace

LoadResult LoadScenarioText(std::string_view text, const std::string& file_name) {
  // Every text of the scenario ends up in the report, and the parser would take broken
  // sequences as they come.
  if (auto where = FirstInvalidUtf8(text)) {
    return Refused(file_name, *where, "not valid UTF-8 (a scenario file is UTF-8 text)");
  }
  YamlDocuments parsed;
  try {
    parsed = ParseYamlDocuments(text);
    if (parsed.stalled_at) {
      // The parser can stall at the very end of the text, where there is no character to quote,
      // hence the bounds check.
      const std::size_t at = static_cast<std::size_t>(parsed.stalled_at->pos);
      const std::string token = at < text.size() ? EscapeControls(std::string(1, text[at])) : "end of file";
      return Refused(file_name, PositionOf(*parsed.stalled_at), "not valid YAML: unexpected '" + token + "' here");
    }
  } catch (const YAML::DeepRecursion& error) {
    // DeepRecursion derives from ParserException, so its handler must stay first or the general
    // one would take it.
    return Refused(file_name, PositionOf(error.mark),
                   "nested too deeply for the parser (it stops at " + std::to_string(error.depth()) +
                       " levels of lists and mappings)");
  } catch (const YAML::ParserException& error) {
    // Nothing after a syntax error can be trusted: this is the one message.
    return Refused(file_name, PositionOf(error.mark), "not valid YAML: " + error.msg);
  }
  const std::vector<YamlNode>& documents = parsed.roots;
  // An empty input may give no document at all or a single null one; both count as empty.
  if (documents.empty() || (documents.size() == 1 && HoldsNothing(documents[0]))) {
    return Refused(file_name, {1, 1}, "the file is empty: a scenario is a mapping with at least one key");
  }
  if (documents.size() > 1) {
    SourcePosition second = PositionOf(documents[1].Mark());
    return Refused(file_name, second,
                   "a second YAML document: a scenario file holds exactly one (" +
                       std::to_string(documents.size()) + " found)");
  }
  Problems problems;
  std::vector<std::size_t> event_indices;
  Scenario scenario = ReadScenario(problems, documents[0], event_indices);
  // The slots filled at boot are the state the events start from, so the machine is checked first.
  // Both checks run even if reading found problems.
  std::set<std::uint32_t> occupied = CheckMachine(problems, scenario);
  CheckEvents(problems, scenario, occupied, event_indices);
  if (!problems.empty()) return {std::nullopt, problems.Format(file_name)};
  scenario.file = file_name;
  return {std::move(scenario), {}};
}

LoadResult LoadScenarioFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return RefusedFile(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) return RefusedFile(path, "is a directory, not a scenario file");
  // Read with the system's calls: a scenario is read once, and a stream's setup costs more
  // than the read.
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return RefusedFile(path, std::string("cannot be read: ") + std::strerror(errno));
  std::string text;
  // The size only reserves memory; the loop below reads until read returns 0, so a file that has
  // grown since stat is still taken whole.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char block[16384];
  while (true) {
    const ssize_t got = read(file, block, sizeof block);
    // A signal can interrupt read before it delivers anything; that is no error, and the call is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the cause is saved first.
      const int error = errno;
      close(file);
      return RefusedFile(path, std::string("cannot be read: ") + std::strerror(error));
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  close(file);
  return LoadScenarioText(text, path);
}

LoadResult LoadScenarioStream(std::istream& in, const std::string& name) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return RefusedFile(name, "cannot be read");
  return LoadScenarioText(text.str(), name);
}

}  // namespace ferro::scenario
