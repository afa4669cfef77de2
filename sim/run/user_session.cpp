/*
 * Plays the user-mode file events by turning the scenario's names into processes, handles and
 * requests. Open records a handle under its name; Ioctl, Read and Write fill in a request over
 * buffers that outlive the call and pass it to Issue, which looks the handle up and records the
 * request under its own name for Cancel. An event naming an unknown handle or request gets a
 * remark and makes no call.
 */
#include "run/user_session.h"

#include "kernel/resources.h"
#include "report/names.h"

namespace ferro::sim {
namespace {

namespace user = kernel::user;

// The requests' buffers of the current run. Kept apart from the session so that nothing a
// driver completes after the player is done can write to freed memory; a deque never moves
// what it holds.
std::deque<std::vector<uint8_t>>& RunBuffers() {
  static std::deque<std::vector<uint8_t>> buffers;
  return buffers;
}

user::Token TokenOf(scenario::OpenAs as) {
  switch (as) {
    case scenario::OpenAs::System: return user::Token::System;
    case scenario::OpenAs::Admin: return user::Token::Admin;
    case scenario::OpenAs::User: return user::Token::User;
  }
  return user::Token::User;
}

}  // namespace

// The buffers are shared by the whole process, so constructing a session frees those of any
// earlier one. No request from an earlier session may still be outstanding by then.
UserSession::UserSession() { RunBuffers().clear(); }

std::vector<uint8_t>& UserSession::Buffer(std::vector<uint8_t> bytes) {
  return RunBuffers().emplace_back(std::move(bytes));
}

std::string UserSession::Open(const scenario::OpenEvent& event) {
  // Each open is made by a process of its own, with the token the scenario gives it.
  const user::ProcessId process = user::CreateProcess(TokenOf(event.as.value), event.handle.value);
  const user::OpenResult opened =
      user::Open(process, kernel::FromUtf8(event.path.value), user::kGenericRead | user::kGenericWrite,
                 0, event.handle.value);
  // Recorded even when the open failed, so that later events still find the name. Opening the same
  // name again replaces the entry.
  handles_[event.handle.value] = OpenHandle{process, opened.handle};
  return "";
}

std::string UserSession::Issue(const std::string& handle_name, user::Request request) {
  const auto found = handles_.find(handle_name);
  if (found == handles_.end()) return "no handle named " + handle_name;
  // The label is copied first because the request is moved away by the call below.
  const std::string name = request.label;
  // A handle whose open failed is no handle: the call fails as with any invalid handle.
  const user::IssueResult issued = user::Issue(found->second.process, found->second.handle, std::move(request));
  // The id is kept even when it is 0, which Cancel reports as a request that was never sent.
  requests_[name] = issued.request;
  return "";
}

std::string UserSession::Ioctl(const scenario::IoctlEvent& event) {
  user::Request request;
  request.kind = user::RequestKind::DeviceControl;
  request.control_code = event.code.value;
  request.label = event.request.value;
  // This reference stays good when the next line adds the output buffer, because appending to a
  // deque leaves references to its elements valid.
  const std::vector<uint8_t>& input = Buffer(event.data.value);
  std::vector<uint8_t>& output = Buffer(std::vector<uint8_t>(event.length.value));
  // An empty vector's data() may or may not be null, so a zero length is given an explicit null
  // pointer.
  request.input = input.empty() ? nullptr : input.data();
  request.input_length = static_cast<ULONG>(input.size());
  request.output = output.empty() ? nullptr : output.data();
  request.output_length = static_cast<ULONG>(output.size());
  return Issue(event.handle.value, std::move(request));
}

std::string UserSession::Read(const scenario::ReadEvent& event) {
  user::Request request;
  request.kind = user::RequestKind::Read;
  request.label = event.request.value;
  // The buffer starts as `length` zero bytes.
  std::vector<uint8_t>& output = Buffer(std::vector<uint8_t>(event.length.value));
  request.output = output.empty() ? nullptr : output.data();
  request.output_length = static_cast<ULONG>(output.size());
  return Issue(event.handle.value, std::move(request));
}

std::string UserSession::Write(const scenario::WriteEvent& event) {
  user::Request request;
  request.kind = user::RequestKind::Write;
  request.label = event.request.value;
  const std::vector<uint8_t>& input = Buffer(event.data.value);
  request.input = input.empty() ? nullptr : input.data();
  request.input_length = static_cast<ULONG>(input.size());
  return Issue(event.handle.value, std::move(request));
}

std::string UserSession::Cancel(const scenario::CancelEvent& event) {
  const auto found = requests_.find(event.request.value);
  if (found == requests_.end()) return "no request named " + event.request.value;
  if (found->second == 0) return "nothing to cancel: " + event.request.value + " was never sent";
  // A result is present once the request has completed, and then there is nothing left to cancel.
  if (user::ResultOf(found->second)) return "nothing to cancel: " + event.request.value + " has completed";
  user::Cancel(found->second);
  return "";
}

std::string UserSession::Close(const scenario::CloseEvent& event) {
  const auto found = handles_.find(event.handle.value);
  if (found == handles_.end()) return "no handle named " + event.handle.value;
  const NTSTATUS status = user::Close(found->second.process, found->second.handle);
  // The name goes whether or not the close succeeded, so a second close finds no handle. Requests
  // issued on it stay in requests_ and can still be cancelled by name.
  handles_.erase(found);
  if (NT_SUCCESS(status)) return "";
  return "close failed: " + StatusText(static_cast<uint32_t>(status)) + " (error " +
         std::to_string(user::Win32ErrorOf(status)) + ")";
}

}  // namespace ferro::sim
