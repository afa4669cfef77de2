// Who may open a device: the tokens of the three kinds of process, the device security
// descriptors (the platform's default and the installation's), and the access check an open
// makes against the descriptor of the device its name leads to.
#include <algorithm>
#include <map>

#include "kernel/iomgr.h"
#include "kernel/system.h"
#include "user_internal.h"

namespace kernel::user {
namespace detail {
namespace {

// The accounts and groups a token can hold and an access-control entry can name.
enum class Sid { LocalSystem, Administrators, Users, Everyone, AuthenticatedUsers };

struct Ace {
  Sid sid;
  ACCESS_MASK allowed;
};

// A descriptor with a DACL of allowing entries (the only kind a device descriptor here needs).
struct Descriptor {
  DeviceSecurity kind;
  std::vector<Ace> dacl;
};

// What a device gets unless the installation says otherwise: administrators and the system all
// access, everyone else read, write and execute.
const Descriptor kDefault{DeviceSecurity::Default,
                          {{Sid::LocalSystem, kGenericAll},
                           {Sid::Administrators, kGenericAll},
                           {Sid::Everyone, kGenericRead | kGenericWrite | kGenericExecute}}};
const Descriptor kSystemAndAdministrators{
    DeviceSecurity::SystemAndAdministrators,
    {{Sid::LocalSystem, kGenericAll}, {Sid::Administrators, kGenericAll}}};

bool Holds(Token token, Sid sid) {
  switch (sid) {
    case Sid::LocalSystem: return token == Token::System;
    case Sid::Administrators: return token == Token::System || token == Token::Admin;
    case Sid::Users: return token == Token::Admin || token == Token::User;
    case Sid::Everyone:
    case Sid::AuthenticatedUsers: return true;
  }
  return false;
}

struct Installation {
  std::mutex mutex;
  std::map<std::u16string, DeviceSecurity> by_name;  // upper-cased device name
};
Installation& TheInstallation() {
  static Installation installation;
  return installation;
}

std::u16string Upper(std::u16string text) {
  for (auto& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

const Descriptor* DescriptorOf(PDEVICE_OBJECT device) {
  if (device->SecurityDescriptor == &kSystemAndAdministrators) return &kSystemAndAdministrators;
  return &kDefault;  // the default, and any descriptor not of the platform's making
}

}  // namespace

PVOID SecurityForNewDevice(const std::u16string& name) {
  // An unnamed device cannot be opened by a name the installation could give a descriptor.
  if (name.empty()) return const_cast<Descriptor*>(&kDefault);
  Installation& installation = TheInstallation();
  std::lock_guard lock(installation.mutex);
  const auto it = installation.by_name.find(Upper(name));
  const Descriptor* descriptor =
      it != installation.by_name.end() && it->second == DeviceSecurity::SystemAndAdministrators
          ? &kSystemAndAdministrators
          : &kDefault;
  return const_cast<Descriptor*>(descriptor);
}

NTSTATUS CheckAccess(PDEVICE_OBJECT device, Token token, ACCESS_MASK desired,
                     ACCESS_MASK* granted) {
  ACCESS_MASK allowed = 0;
  for (const Ace& ace : DescriptorOf(device)->dacl) {
    if (Holds(token, ace.sid)) allowed |= MapGenericFileRights(ace.allowed);
  }
  const bool maximum = (desired & kMaximumAllowed) != 0;
  const ACCESS_MASK wanted = MapGenericFileRights(desired & ~kMaximumAllowed);
  if ((wanted & ~allowed) != 0 || (maximum && allowed == 0)) {
    *granted = 0;
    return STATUS_ACCESS_DENIED;
  }
  *granted = maximum ? allowed : wanted;
  return STATUS_SUCCESS;
}

void ResetSecurity() {
  Installation& installation = TheInstallation();
  std::lock_guard lock(installation.mutex);
  installation.by_name.clear();
}

}  // namespace detail

ACCESS_MASK MapGenericFileRights(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & kGenericRead) mapped |= kFileGenericRead;
  if (access & kGenericWrite) mapped |= kFileGenericWrite;
  if (access & kGenericExecute) mapped |= kFileGenericExecute;
  if (access & kGenericAll) mapped |= kFileAllAccess;
  return mapped;
}

const char* TokenName(Token token) {
  switch (token) {
    case Token::System: return "system";
    case Token::Admin: return "admin";
    case Token::User: return "user";
  }
  return "?";
}

void SetDeviceSecurity(std::u16string device_name, DeviceSecurity security) {
  detail::Installation& installation = detail::TheInstallation();
  std::lock_guard lock(installation.mutex);
  installation.by_name[detail::Upper(std::move(device_name))] = security;
}

}  // namespace kernel::user
