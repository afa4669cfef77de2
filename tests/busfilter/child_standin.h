// Functions of the stand-in bus that the child filters sit on: each child PDO has a 256-byte
// configuration space behind a standard bus interface, logs every access made through it and
// can be told to fail or shorten chosen accesses; the bus PDO reports the functions as its
// BusRelations. The tests control every answer exactly: short transfers, failing reads and
// writes, asynchronous completion, power requests completed at DISPATCH_LEVEL.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kapi/kernel.h"

namespace hotp_test {

// One transfer through a function's bus interface, as the function saw it.
struct ConfigAccess {
  bool write = false;
  ULONG offset = 0;
  ULONG length = 0;
  uint32_t value = 0;        // the bytes carried (write) or returned (read), little-endian
  ULONG transferred = 0;
  KIRQL irql = PASSIVE_LEVEL;
};

// The `skip` matching accesses go through, then the next `count` transfer only `transferred`
// bytes (0: the access fails).
struct AccessFault {
  bool write = false;
  ULONG offset = 0;
  ULONG transferred = 0;
  int skip = 0;
  int count = 1;
};

struct FunctionConfig {
  uint16_t vendor = 0x10B7;
  uint16_t device = 0x9050;
  uint8_t base_class = 0x02;  // network controller
  uint8_t sub_class = 0x00;
  uint16_t command = 0x0000;  // as firmware left it: 0 for a hot-added adapter
  uint16_t command_mask = 0x03FF;
  uint16_t status = 0x0000;
  ULONG slot = 0xFFFFFFFF;    // the UINumber it reports
  ULONG bus_number = 0;
};

constexpr uint16_t kFastB2bCapable = 0x0080;  // Status bit 7
constexpr uint16_t kFastB2bEnable = 0x0200;   // Command bit 9

class StandInFunction {
 public:
  explicit StandInFunction(PDEVICE_OBJECT pdo, const FunctionConfig& config);

  PDEVICE_OBJECT pdo() const { return pdo_; }

  uint16_t Read16(ULONG offset) const;
  uint8_t Read8(ULONG offset) const { return config_[offset]; }
  void Write16(ULONG offset, uint16_t value);  // straight into the space, not logged
  uint16_t Command() const { return Read16(0x04); }

  void Fail(AccessFault fault) { faults_.push_back(fault); }
  std::vector<ConfigAccess>& accesses() { return accesses_; }
  LONG interface_references() const { return references_; }

  // How the PDO answers.
  ULONG ui_number = 0xFFFFFFFF;
  ULONG bus_number = 0;
  NTSTATUS interface_status = STATUS_SUCCESS;
  bool pend_interface = false;               // completed later, from another thread
  std::map<UCHAR, NTSTATUS> status_of_minor; // PnP minors failed (or answered) with a status
  bool power_at_dispatch = false;            // power requests completed at DISPATCH_LEVEL
  NTSTATUS power_status = STATUS_SUCCESS;

  NTSTATUS Dispatch(PIRP irp);

 private:
  ULONG Transfer(bool write, PVOID buffer, ULONG offset, ULONG length);
  static ULONG NTAPI GetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length);
  static ULONG NTAPI SetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length);
  static void NTAPI Reference(PVOID context);
  static void NTAPI Dereference(PVOID context);
  NTSTATUS QueryInterface(PIRP irp);

  PDEVICE_OBJECT pdo_;
  std::array<uint8_t, 256> config_{};
  uint16_t command_mask_;
  std::vector<ConfigAccess> accesses_;
  std::vector<AccessFault> faults_;
  LONG references_ = 0;
};

// The bus PDO's answer to BusRelations: `reported` in order (a PDO may be listed twice), in a
// list from paged pool that the sender frees. Other relation types come back as they came.
struct StandInBusAnswer {
  std::vector<PDEVICE_OBJECT> reported;
  NTSTATUS relations_status = STATUS_SUCCESS;
  bool no_list = false;  // success with no list at all
};
void AnswerAsBus(PDEVICE_OBJECT bus_pdo, StandInBusAnswer* answer);

}  // namespace hotp_test
