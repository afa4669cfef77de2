/*
 * Plays a scenario once with no fault to learn which calls could fail, then once more for each
 * such call with that call failed, and sorts the endings by how they differ from the first.
 * RunSweep drives it: RunAll forks a child for each run, the child plays it and sends a JSON
 * summary through a pipe, and Judge compares that summary with the baseline's. The baseline has to
 * finish first, because its summary supplies both the list of points and the reference. Parent and
 * child share nothing after the fork but the pipe, so whatever Judge needs must be put in the
 * summary.
 */
#include "tools/fault_sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "kernel/bugcheck.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "machine/machine.h"
#include "report/hex.h"
#include "run/player.h"

namespace ferro::sim {
namespace {

// The kinds a sweep fails, each call in turn. Requests failed as they are sent are left out but
// for interface queries: every request would be a point, and its allocation is one already.
constexpr kernel::Fault kSweptKinds[] = {
    kernel::Fault::Pool,          kernel::Fault::CreateDevice, kernel::Fault::Attach,
    kernel::Fault::Irp,           kernel::Fault::ErrorLog,     kernel::Fault::Interface,
    kernel::Fault::ConfigRead,    kernel::Fault::ConfigWrite,  kernel::Fault::Symlink,
    kernel::Fault::AcpiInterface, kernel::Fault::AcpiRegister, kernel::Fault::Win32,
};

bool IsSweptKind(kernel::Fault what) {
  return std::find(std::begin(kSweptKinds), std::end(kSweptKinds), what) != std::end(kSweptKinds);
}

// The same wording labels the armed rule in PlayOnce and the list in PrintSweep. A point with no
// call text gives the kind directly followed by, for example, "#3 by ferrofilt".
std::string PointText(const SweepPoint& point) {
  std::string text = std::string(kernel::FaultName(point.what));
  if (!point.call.empty()) text += " " + point.call;
  return text + " #" + std::to_string(point.occurrence) + " by " + point.module;
}

// ---- One run, in the child process -----------------------------------------------------------

// What the parent compares: how the run ended, the devices as it left them, the pool by tag.
ReportJson Summary(const RunRecord& run, const ReportJson& report, bool with_points) {
  ReportJson summary;
  summary["exit"] = report["exit"];
  ReportJson bugchecks = ReportJson::array();
  for (const ReportJson& bugcheck : report["bugchecks"]) {
    // Flattened to one string, so that NewEntries can match entries by text alone. Two bug checks
    // with the same code and routine count as equal, whatever else the report says of them.
    bugchecks.push_back(bugcheck["code"].get<std::string>() + " in " +
                        bugcheck["routine"].get<std::string>());
  }
  summary["bugchecks"] = std::move(bugchecks);
  ReportJson findings = ReportJson::array();
  for (const ReportJson& finding : report["findings"]) {
    findings.push_back(finding["rule"].get<std::string>() + " in " +
                       finding["routine"].get<std::string>());
  }
  summary["findings"] = std::move(findings);
  ReportJson devices = ReportJson::object();
  for (const ReportJson& device : report["devices"]) {
    std::string stack;
    for (const ReportJson& level : device["stack"]) {
      if (!stack.empty()) stack += " < ";
      stack += level["driver"].get<std::string>() + " " + level["role"].get<std::string>();
    }
    // Keyed by name, so that Judge can pair a device with its baseline entry whatever order the
    // report lists them in.
    devices[device["name"].get<std::string>()] = {{"state", device["state"]}, {"stack", stack}};
  }
  summary["devices"] = std::move(devices);
  ReportJson problems = ReportJson::array();
  // The device is copied as the report has it and may not be a string; Judge skips those that are
  // not.
  for (const ReportJson& problem : report["pnp"]["problems"]) problems.push_back(problem["device"]);
  summary["problems"] = std::move(problems);
  // Tells a run whose fault was injected without effect from one that did not get as far as the
  // call; Judge needs it to choose between clean and not reached.
  summary["fired"] = report["pool"]["injected_count"].get<std::size_t>() > 0;
  // The service as it ended, and what the operator saw.
  ReportJson services = ReportJson::object();
  for (const ReportJson& status : report["service_status"]) {
    // A later status of the same service replaces the earlier one, so what remains is the last one
    // reported.
    services[status["service"].get<std::string>()] =
        status["state"].get<std::string>() + " (exit code " + status["exit_code"].dump() + ")";
  }
  summary["services"] = std::move(services);
  summary["popups"] = report["popups"].size();
  ReportJson outcomes = ReportJson::array();
  // Kept by position, empty texts included, since Judge compares step i of one run with step i of
  // the other.
  for (const StepRecord& step : run.steps) outcomes.push_back(step.outcome);
  summary["outcomes"] = std::move(outcomes);
  // The counts are read before TearDown runs, so calls made only while the devices are being
  // removed do not become points.
  if (with_points) {
    ReportJson points = ReportJson::array();
    for (const kernel::FaultPoint& point : kernel::FaultPoints()) {
      if (!IsSweptKind(point.what) || !IsSweptModule(point.module)) continue;
      points.push_back({{"what", static_cast<int>(point.what)},
                        {"module", point.module},
                        {"call", point.call},
                        {"count", point.count}});
    }
    summary["points"] = std::move(points);
  }
  return summary;
}

// Reads the tag from its lowest byte up: 0x64636261 gives "abcd".
std::string TagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

// Takes the devices away (a surprise removal of everything below each root, which no driver can
// refuse) and gives the pool the deliverables still hold then, by tag: beyond the roots' own
// stacks, what no device holds any more. A bug check on the way is the teardown's.
void TearDown(const SimMachine& machine, ReportJson& summary) {
  using kernel::pnp::NodeState;
  try {
    for (const kernel::pnp::NodeInfo& root : kernel::pnp::Nodes()) {
      if (root.parent != 0 || root.state == NodeState::Deleted) continue;
      for (kernel::pnp::NodeId child : root.children) {
        const auto node = kernel::pnp::Node(child);
        // Looked up afresh, because removing an earlier child may have changed this one since the
        // list of nodes was taken.
        if (!node || node->state == NodeState::Deleted || node->state == NodeState::Removed) continue;
        kernel::pnp::Remove(child, kernel::pnp::RemovalKind::Orderly);
      }
    }
    // Removal has to finish before the pool is counted, or blocks about to be freed would be taken
    // as left behind. It stands inside the try because a bug check may surface here too.
    kernel::pnp::WaitIdle();
  } catch (const kernel::BugCheckException&) {
  }
  // Goes by the recorded bug check, not by whether an exception arrived above. The run's own bug
  // checks are already in the summary, so one is put down to the teardown only when that list is
  // empty. Returning here leaves pool_after_removal out, which is why Judge tests for the key
  // before reading it.
  if (auto bugcheck = kernel::LastBugCheck(); bugcheck && summary["bugchecks"].empty()) {
    summary["teardown_bugcheck"] = HexCode(bugcheck->code) + " in " + bugcheck->routine;
    return;
  }
  ReportJson pool = ReportJson::object();
  for (const std::string& module : machine.deliverables()) {
    for (const kernel::PoolUsage& usage : kernel::OutstandingPoolOf(module)) {
      const std::string key = module + " " + TagText(usage.tag);
      // Adds up, since the usage list may name the same tag more than once for a module.
      pool[key] = pool.value(key, std::size_t{0}) + usage.count;
    }
  }
  summary["pool_after_removal"] = std::move(pool);
}

// Plays the scenario with the one point armed before anything runs (none: the baseline).
ReportJson PlayOnce(const scenario::Scenario& scenario, const std::optional<SweepPoint>& point) {
  try {
    SimMachine machine(scenario);
    if (point) {
      kernel::FaultRule rule;
      rule.what = point->what;
      rule.module = point->module;
      rule.call = point->call;
      // Occurrences count from 1 and the rule counts calls to let pass: occurrence 3 gives skip 2,
      // so two matching calls go through and the third fails. The count of 1 then keeps later
      // calls working.
      rule.skip = static_cast<int>(point->occurrence - 1);
      rule.count = 1;
      rule.text = "sweep: " + PointText(*point);
      kernel::ArmFault(std::move(rule));
    }
    Player player(scenario, machine, false);
    const RunRecord run = player.Play();
    const ReportJson report = BuildReport(run, machine);
    ReportJson summary = Summary(run, report, !point);
    // Comes after Summary, so that the devices are compared as the scenario left them and not as
    // removed. A run that ended in another way is not torn down and carries no pool figures.
    if (run.end == RunEnd::Ok) TearDown(machine, summary);
    return summary;
  } catch (const std::exception& failure) {
    // This object has no key but "error", so readers must test for that one before they touch the
    // others.
    return {{"error", failure.what()}};
  }
}

// A pipe may take only part of a long text, hence the loop. On a write error it gives up without a
// word: the parent then gets cut-off JSON, which Reap fails to parse, and the run is judged a
// crash.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// ---- The processes, in the parent -----------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::size_t index = 0;  // into the job list
  std::chrono::steady_clock::time_point started;
  // Grows piece by piece as RunAll reads the pipe; it is a whole JSON text only once the child has
  // closed its end.
  std::string out;
  bool timed_out = false;
};

struct Finished {
  std::optional<ReportJson> summary;  // none: no result came back
  bool timed_out = false;
  int signal = 0;
  // Stays 0 when a signal ended the process; RunAll sets -1 for a run that could not be started.
  int exit_status = 0;
};

// Starts a child that plays one run and writes its summary to a pipe, then ends at once (no
// exit handlers: the machine's threads are the child's alone).
std::optional<Child> Start(const scenario::Scenario& scenario, const std::optional<SweepPoint>& point,
                           std::size_t index) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The child's own output (debugger echo, sanitizer chatter) is not the sweep's.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // The summary travels as text, and closing the pipe after it is what tells the parent that the
    // run is over.
    WriteAll(fds[1], PlayOnce(scenario, point).dump());
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  // By now the parent has closed its copy of the write end. If it stayed open, here or inherited
  // by a child forked later, read would not report the end of the data and a finished run would
  // look busy until its time-out. The read end is non-blocking so that RunAll can drain one child
  // without holding up the others.
  Child child;
  child.pid = pid;
  child.fd = fds[0];
  child.index = index;
  child.started = std::chrono::steady_clock::now();
  return child;
}

// Closes the pipe and collects the process, so it may be called just once for a child. It waits
// until the process is gone, and so RunAll calls it only after the end of the output or after a
// kill.
Finished Reap(Child& child) {
  ::close(child.fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  Finished finished;
  finished.timed_out = child.timed_out;
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  if (WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
  // Output of a run that timed out is dropped, even if some had arrived.
  if (!child.timed_out && !child.out.empty()) {
    // With these arguments the parser returns a discarded value for malformed text instead of
    // throwing, so a child that died while writing simply has no summary.
    ReportJson parsed = ReportJson::parse(child.out, nullptr, false);
    if (!parsed.is_discarded()) finished.summary = std::move(parsed);
  }
  return finished;
}

// Runs every job, `jobs` at a time; gives each one's end in the jobs' order.
std::vector<Finished> RunAll(const scenario::Scenario& scenario,
                             const std::vector<std::optional<SweepPoint>>& points,
                             const SweepOptions& options) {
  // hardware_concurrency may return 0 when the number is not known. At least one job is needed,
  // since with none the loop below would start nothing and go round for ever.
  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  std::vector<Finished> finished(points.size());
  std::vector<Child> running;
  std::size_t next = 0;
  while (next < points.size() || !running.empty()) {
    while (next < points.size() && running.size() < jobs) {
      if (auto child = Start(scenario, points[next], next)) {
        running.push_back(std::move(*child));
      } else {
        finished[next].exit_status = -1;  // could not start: counts as a crash
      }
      ++next;
    }
    // Reached with nothing running only when the remaining jobs all failed to start; the outer
    // condition then ends the loop.
    if (running.empty()) continue;
    // Built anew on each turn because children come and go. The poll waits at most 100 ms, so that
    // a child which writes nothing is still checked against the time-out.
    std::vector<pollfd> polled;
    for (const Child& child : running) polled.push_back({child.fd, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 100);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < running.size();) {
      Child& child = running[i];
      bool ended = false;
      char buffer[65536];
      // Reads until the pipe is empty for now. A summary larger than the pipe's buffer blocks the
      // child until the parent has taken some of it, so reading cannot be put off until the child
      // exits.
      while (true) {
        const ssize_t got = ::read(child.fd, buffer, sizeof buffer);
        if (got > 0) {
          child.out.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) ended = true;
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      // The end of the output is looked at first: a child found finished on this turn keeps its
      // result even if its time has just run out.
      if (!ended && now - child.started > options.timeout) {
        ::kill(child.pid, SIGKILL);
        child.timed_out = true;
        ended = true;
      }
      if (ended) {
        // Stored under the job's index, because children finish in no fixed order while callers
        // pair results with points by position.
        finished[child.index] = Reap(child);
        // The next child moves into slot i, so i is not advanced. The reference taken above is no
        // longer valid after this.
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  return finished;
}

// ---- Judging a run against the baseline -------------------------------------------------------

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// Gives the run's entries that the baseline does not account for, counting repeats: a baseline of
// A, A against a run of A, A, B, A yields B, A. Entries that only the baseline has are not
// reported.
std::vector<std::string> NewEntries(const ReportJson& run, const ReportJson& baseline, const char* key) {
  std::multiset<std::string> before;
  for (const ReportJson& entry : baseline[key]) before.insert(entry.get<std::string>());
  std::vector<std::string> added;
  for (const ReportJson& entry : run[key]) {
    auto it = before.find(entry.get<std::string>());
    if (it != before.end()) {
      // Erases by iterator to use up a single match; erasing by value would remove the equal
      // entries as well.
      before.erase(it);
    } else {
      added.push_back(entry.get<std::string>());
    }
  }
  return added;
}

// The tests run in order and the first that applies decides, so their order is part of the result.
// Time-outs and missing or failed summaries must come first, as the later tests read keys that
// only a full summary has.
SweepResult Judge(const SweepPoint& point, const Finished& finished, const ReportJson& baseline) {
  SweepResult result{point, SweepOutcome::Clean, ""};
  if (finished.timed_out) {
    result.outcome = SweepOutcome::Hang;
    result.details = "no end within the time-out";
    return result;
  }
  if (!finished.summary || finished.summary->contains("error")) {
    result.outcome = SweepOutcome::Crash;
    result.details = finished.summary ? "the run stopped: " + (*finished.summary)["error"].get<std::string>()
                     : finished.signal ? "killed by signal " + std::to_string(finished.signal) + " (" +
                                             strsignal(finished.signal) + ")"
                                       : "exit status " + std::to_string(finished.exit_status) +
                                             " and no result";
    return result;
  }
  const ReportJson& run = *finished.summary;
  if (auto added = NewEntries(run, baseline, "bugchecks"); !added.empty()) {
    result.outcome = SweepOutcome::BugCheck;
    result.details = "bug check " + Join(added);
    return result;
  }
  if (auto added = NewEntries(run, baseline, "findings"); !added.empty()) {
    result.outcome = SweepOutcome::Finding;
    result.details = "finding " + Join(added);
    return result;
  }
  if (run.contains("teardown_bugcheck")) {
    result.outcome = SweepOutcome::BugCheck;
    result.details = "bug check " + run["teardown_bugcheck"].get<std::string>() + " when the devices were removed";
    return result;
  }
  // Pool a deliverable holds once every device is gone, beyond what it holds so in the run as
  // written, is pool the failure path lost.
  std::vector<std::string> left;
  // An empty object stands in when the baseline has no pool figures, so that each tag then counts
  // from 0. It is a named variable because before_all refers to it.
  const ReportJson none = ReportJson::object();
  const ReportJson& before_all = baseline.contains("pool_after_removal") ? baseline["pool_after_removal"] : none;
  if (run.contains("pool_after_removal")) {
    for (const auto& [tag, count] : run["pool_after_removal"].items()) {
      const std::size_t before = before_all.contains(tag) ? before_all[tag].get<std::size_t>() : 0;
      // Compared before subtracting, as the counts are unsigned. A baseline of 2 and a run of 5
      // gives "+3"; fewer blocks than the baseline are not reported.
      if (count.get<std::size_t>() > before) {
        left.push_back(tag + " +" + std::to_string(count.get<std::size_t>() - before));
      }
    }
  }
  if (!left.empty()) {
    result.outcome = SweepOutcome::PoolLeft;
    result.details = "pool left once the devices are removed: " + Join(left);
    return result;
  }
  std::set<std::string> with_problem;
  for (const ReportJson& device : run["problems"]) {
    if (device.is_string()) with_problem.insert(device.get<std::string>());
  }
  std::vector<std::string> unexpected, degraded;
  for (const auto& [name, was] : baseline["devices"].items()) {
    if (!run["devices"].contains(name)) {
      degraded.push_back(name + " missing");
      continue;
    }
    const ReportJson& now = run["devices"][name];
    // A changed state is degraded if the run recorded a problem for that device and unexpected if
    // not. The stack is compared only when the state is the same, so a device is listed once.
    if (now["state"] != was["state"]) {
      std::string change = name + " " + was["state"].get<std::string>() + " -> " + now["state"].get<std::string>();
      (with_problem.contains(name) ? degraded : unexpected).push_back(change + (with_problem.contains(name) ? " (problem)" : ""));
    } else if (now["stack"] != was["stack"]) {
      degraded.push_back(name + " stack " + now["stack"].get<std::string>());
    }
  }
  for (const auto& [name, now] : run["devices"].items()) {
    // A device the baseline lacks counts as unexpected, whereas one gone missing counts as
    // degraded.
    if (!baseline["devices"].contains(name)) unexpected.push_back(name + " appeared, " + now["state"].get<std::string>());
  }
  // A step that went otherwise says why (a driver that did not load, an event not played for
  // want of it): the devices then differ for a reason the run shows.
  std::vector<std::string> steps;
  const ReportJson& was_outcomes = baseline["outcomes"];
  const ReportJson& now_outcomes = run["outcomes"];
  for (std::size_t i = 0; i < now_outcomes.size(); ++i) {
    // Steps past the end of the baseline's list count as different. With a baseline of two empty
    // outcomes, a run whose second step says "not loaded" adds "[1] not loaded"; a step that
    // differs by having no text adds nothing.
    if (i < was_outcomes.size() && now_outcomes[i] == was_outcomes[i]) continue;
    const std::string text = now_outcomes[i].get<std::string>();
    if (!text.empty()) steps.push_back("[" + std::to_string(i) + "] " + text);
  }
  // A service that ends otherwise: stopped with an error is the service's way to report the
  // failure; one left in a pending state is not.
  for (const auto& [name, was] : baseline["services"].items()) {
    // A service missing from this run gets a text without "_PENDING", so it falls under degraded
    // below.
    const std::string now = run["services"].contains(name) ? run["services"][name].get<std::string>() : "never reported";
    if (now == was.get<std::string>()) continue;
    const std::string change = "service " + name + " " + was.get<std::string>() + " -> " + now;
    (now.find("_PENDING") != std::string::npos ? unexpected : degraded).push_back(change);
  }
  if (run["popups"] != baseline["popups"]) {
    degraded.push_back(std::to_string(run["popups"].get<std::size_t>()) + " pop-ups instead of " +
                       std::to_string(baseline["popups"].get<std::size_t>()));
  }
  // One step with a text is enough to explain all the unexpected entries, which then move to
  // degraded. Services left pending are among them.
  if (!unexpected.empty() && !steps.empty()) {
    degraded.insert(degraded.end(), unexpected.begin(), unexpected.end());
    unexpected.clear();
  }
  // Step texts go last, after the differences they explain. On their own they are enough to make a
  // run degraded.
  if (!degraded.empty() || !unexpected.empty()) degraded.insert(degraded.end(), steps.begin(), steps.end());
  else if (!steps.empty()) degraded = steps;
  if (!unexpected.empty()) {
    result.outcome = SweepOutcome::UnexpectedState;
    result.details = Join(unexpected);
    if (!degraded.empty()) result.details += "; " + Join(degraded);
    return result;
  }
  if (!degraded.empty()) {
    result.outcome = SweepOutcome::Degraded;
    result.details = Join(degraded);
    return result;
  }
  // Looked at only when nothing differs: a run that ended otherwise is reported by its difference
  // even if the fault did not fire.
  if (!run["fired"].get<bool>()) {
    result.outcome = SweepOutcome::NotReached;
    result.details = "the call was not made in this run";
  }
  return result;
}

}  // namespace

// These names are also the keys of the totals in SweepJson and set the column widths in
// PrintSweep, so a change of wording reaches both outputs.
const char* OutcomeName(SweepOutcome outcome) {
  switch (outcome) {
    case SweepOutcome::Hang: return "hang";
    case SweepOutcome::Crash: return "crash";
    case SweepOutcome::BugCheck: return "bug check";
    case SweepOutcome::Finding: return "finding";
    case SweepOutcome::PoolLeft: return "pool left behind";
    case SweepOutcome::UnexpectedState: return "unexpected state";
    case SweepOutcome::Degraded: return "degraded";
    case SweepOutcome::NotReached: return "not reached";
    case SweepOutcome::Clean: return "clean";
  }
  return "?";
}

// Decides whose calls become points. TearDown takes its modules from the machine instead, so a new
// deliverable must be added here before its calls are swept.
bool IsSweptModule(const std::string& module) {
  return module == "ferrofilt" || module == "ferronote" || module == "ferrowatch";
}

Sweep RunSweep(const scenario::Scenario& scenario, const SweepOptions& options) {
  Sweep sweep;
  sweep.scenario = scenario.name.value.empty() ? scenario.file : scenario.name.value;
  // A single job without a point: the baseline goes through the same child process and time-out as
  // the later runs.
  const std::vector<Finished> first = RunAll(scenario, {std::nullopt}, options);
  const Finished& baseline = first.front();
  if (!baseline.summary || baseline.summary->contains("error")) {
    sweep.baseline_error = baseline.timed_out ? "the run as written did not end within the time-out"
                           : baseline.summary ? (*baseline.summary)["error"].get<std::string>()
                                              : "the run as written did not come back";
    return sweep;
  }
  // Being ok means only that a summary came back. Bug checks or findings in the baseline do not
  // stop the sweep; Judge discounts them in each run.
  sweep.baseline_ok = true;
  std::vector<std::optional<SweepPoint>> points;
  for (const ReportJson& found : (*baseline.summary)["points"]) {
    // A call counted 3 times becomes three points, with occurrences 1, 2 and 3, each played in a
    // run of its own.
    for (std::size_t n = 1; n <= found["count"].get<std::size_t>(); ++n) {
      points.push_back(SweepPoint{static_cast<kernel::Fault>(found["what"].get<int>()),
                                  found["module"].get<std::string>(), found["call"].get<std::string>(), n});
    }
  }
  const std::vector<Finished> ends = RunAll(scenario, points, options);
  for (std::size_t i = 0; i < points.size(); ++i) {
    sweep.results.push_back(Judge(*points[i], ends[i], *baseline.summary));
  }
  return sweep;
}

ReportJson SweepJson(const Sweep& sweep) {
  ReportJson json;
  json["scenario"] = sweep.scenario;
  json["baseline"] = sweep.baseline_ok ? "ok" : sweep.baseline_error;
  ReportJson totals = ReportJson::object();
  for (const SweepResult& result : sweep.results) {
    const char* name = OutcomeName(result.outcome);
    // Only outcomes that occurred get a key; a reader has to take a missing one as zero.
    totals[name] = totals.value(name, 0) + 1;
  }
  json["totals"] = std::move(totals);
  ReportJson points = ReportJson::array();
  for (const SweepResult& result : sweep.results) {
    ReportJson entry = {{"what", kernel::FaultName(result.point.what)},
                        {"driver", result.point.module},
                        {"occurrence", result.point.occurrence},
                        {"outcome", OutcomeName(result.outcome)},
                        {"details", result.details}};
    if (!result.point.call.empty()) entry["call"] = result.point.call;
    points.push_back(std::move(entry));
  }
  json["points"] = std::move(points);
  return json;
}

void PrintSweep(std::ostream& out, const Sweep& sweep) {
  out << "== fault sweep: " << sweep.scenario << " ==\n";
  if (!sweep.baseline_ok) {
    out << "the run as written could not be played: " << sweep.baseline_error << "\n";
    return;
  }
  // One row for each kind of call by each driver: how its points ended.
  constexpr SweepOutcome kColumns[] = {
      SweepOutcome::Clean,    SweepOutcome::Degraded,        SweepOutcome::NotReached,
      SweepOutcome::PoolLeft, SweepOutcome::UnexpectedState, SweepOutcome::Finding,
      SweepOutcome::BugCheck, SweepOutcome::Crash,           SweepOutcome::Hang};
  std::map<std::string, std::map<SweepOutcome, std::size_t>> rows;
  std::map<SweepOutcome, std::size_t> totals;
  for (const SweepResult& result : sweep.results) {
    std::string row = result.point.module + " " + kernel::FaultName(result.point.what);
    if (!result.point.call.empty()) row += " " + result.point.call;
    ++rows[row][result.outcome];
    ++totals[result.outcome];
  }
  // Starts at 5, the length of the heading "point", so that short row names do not make the column
  // narrower than its heading.
  std::size_t width = 5;
  for (const auto& [row, counts] : rows) width = std::max(width, row.size());
  // Pads with blanks up to the size and does not cut longer text; callers add 2 to leave a gap.
  auto cell = [&](const std::string& text, std::size_t size) {
    out << text << std::string(text.size() < size ? size - text.size() : 0, ' ');
  };
  cell("point", width + 2);
  cell("points", 8);
  for (SweepOutcome column : kColumns) cell(OutcomeName(column), std::string(OutcomeName(column)).size() + 2);
  out << "\n";
  // Takes the counts as non-const because reading a missing column with [] inserts a zero. Those
  // zeros print as "-" and do not alter the sum.
  auto print_row = [&](const std::string& name, std::map<SweepOutcome, std::size_t>& counts) {
    std::size_t all = 0;
    for (const auto& [outcome, count] : counts) all += count;
    cell(name, width + 2);
    cell(std::to_string(all), 8);
    for (SweepOutcome column : kColumns) {
      const std::size_t count = counts[column];
      cell(count ? std::to_string(count) : "-", std::string(OutcomeName(column)).size() + 2);
    }
    out << "\n";
  };
  for (auto& [row, counts] : rows) print_row(row, counts);
  print_row("all", totals);
  bool any = false;
  for (const SweepResult& result : sweep.results) {
    if (result.outcome == SweepOutcome::Clean) continue;
    // Printed ahead of the first point listed, so a fully clean sweep shows no heading.
    if (!any) out << "\nPoints that did not end clean\n";
    any = true;
    out << "  " << PointText(result.point) << ": " << OutcomeName(result.outcome);
    if (!result.details.empty()) out << ": " << result.details;
    out << "\n";
  }
}

}  // namespace ferro::sim
