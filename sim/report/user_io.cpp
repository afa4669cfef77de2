/*
 * Turns the kernel's records of user-mode requests into report entries, and entries of that shape
 * into timeline lines. IoJson writes one entry for each record; IoLines picks out what belongs to
 * one step and has Outcome word the results. The two directions share no state, only the member
 * names and the kind names, so a change to those must be made on both sides.
 */
#include "report/user_io.h"

#include "kernel/resources.h"
#include "kernel/user_io.h"
#include "report/hex.h"
#include "report/timeline_parts.h"

namespace ferro::sim {
namespace {

namespace user = kernel::user;

// These names are also compared as text: Outcome and IoLines both treat "open" as a case of its
// own.
const char* KindName(user::IoRecord::Kind kind) {
  switch (kind) {
    case user::IoRecord::Kind::Open: return "open";
    case user::IoRecord::Kind::Read: return "read";
    case user::IoRecord::Kind::Write: return "write";
    case user::IoRecord::Kind::DeviceControl: return "ioctl";
  }
  return "?";
}

constexpr uint32_t kCancelled = 0xC0000120;

// "0xc0000120 (cancelled), error 995, 0 bytes" and the like.
std::string Outcome(const ReportJson& entry) {
  const uint32_t status = static_cast<uint32_t>(timeline::Number(entry["status"]).value_or(0));
  std::string text = timeline::StatusOf(entry["status"]);
  // A request can end with another status although a cancel was asked for; only then is the note
  // added, since 0xC0000120 already tells of the cancel.
  if (status != kCancelled && entry["cancelled"].get<bool>()) text += " (cancel asked)";
  const unsigned error = entry["win32_error"].get<unsigned>();
  if (error != 0) text += ", error " + std::to_string(error);
  if (timeline::Text(entry["kind"]) != "open") {
    text += ", " + std::to_string(entry["information"].get<uint64_t>()) + " bytes";
  }
  return text;
}

}  // namespace

ReportJson IoJson() {
  ReportJson io = ReportJson::array();
  for (const user::IoRecord& record : user::IoRecords()) {
    ReportJson entry = ReportJson::object();
    auto& members = entry.get_ref<ReportJson::object_t&>();
    // Room for the largest entry: an open has 13 members, the other kinds 12, without the path.
    members.reserve(13);
    AddMembers(members, "step", record.issued_step, "kind", KindName(record.kind), "request", record.label,
               "handle", record.handle_label);
    if (record.kind == user::IoRecord::Kind::Open) AddMembers(members, "path", kernel::ToUtf8(record.path));
    AddMembers(members, "status", HexCode(static_cast<uint32_t>(record.status)),
               "win32_error", user::Win32ErrorOf(record.status),
               "information", record.information,
               "issued_step", record.issued_step,
               "completed_step", record.completed_step ? ReportJson(*record.completed_step) : ReportJson(),
               "cancelled", record.cancelled,
               "sequence", record.sequence,
               "completed_sequence",
               record.completed_sequence ? ReportJson(*record.completed_sequence) : ReportJson());
    io.push_back(std::move(entry));
  }
  return io;
}

std::vector<IoLine> IoLines(std::span<const ReportJson* const> io, int step) {
  std::vector<IoLine> lines;
  for (const ReportJson* listed : io) {
    const ReportJson& entry = *listed;
    const std::string kind = timeline::Text(entry["kind"]);
    const std::string request = timeline::Text(entry["request"]);
    const bool issued_here = entry["issued_step"].get<int>() == step;
    // The completion members are null while the request is pending, so the type is tested before
    // the number is read.
    const bool completed = entry["completed_step"].is_number_integer();
    const bool completed_here = completed && entry["completed_step"].get<int>() == step;
    if (kind == "open") {
      if (!issued_here) continue;
      const std::string what = "open " + request + " (" + timeline::Text(entry["path"]) + "): ";
      lines.push_back({what + (entry["win32_error"].get<unsigned>() == 0
                                   ? std::string("opened")
                                   : "refused, " + Outcome(entry)),
                       false, timeline::PlaceOf(entry)});
      continue;
    }
    const std::string what = kind + " " + request + " on " + timeline::Text(entry["handle"]);
    if (issued_here && !completed) {
      lines.push_back({what + ": pending", false, timeline::PlaceOf(entry)});
    } else if (issued_here && completed_here) {
      lines.push_back({what + ": completed at once, " + Outcome(entry), false, timeline::PlaceOf(entry)});
    } else if (issued_here) {
      // Completed in a later step, but still pending when this one ended. A read issued in step 3
      // and completed in step 5 gives a pending line in step 3, nothing in step 4 and its outcome
      // in step 5.
      lines.push_back({what + ": pending", false, timeline::PlaceOf(entry)});
    } else if (completed_here) {
      // Placed by the completion's sequence, so the line stands where the request ended and not
      // where it was issued.
      lines.push_back({what + " completed: " + Outcome(entry), false,
                       timeline::PlaceOf(entry, "completed_sequence")});
    }
  }
  return lines;
}

}  // namespace ferro::sim
