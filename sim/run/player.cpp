/*
 * Steps a scenario through its simulated machine and collects one record per event. Play prepares
 * a step and hands the event to PlayEvent, which dispatches on the event's type to a helper here,
 * the alert device, the user session or the service functions. Once the machine has settled, or
 * the step has ended in an exception, Play reads back what changed. The string a helper returns is
 * only a remark, kept as the step's outcome; it does not end the run, which a bug check or a break
 * stop does. Changes are taken against the state the previous step left, so the steps depend on
 * being played in order.
 */
#include "run/player.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "kernel/bugcheck.h"
#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/faults.h"
#include "kernel/pool.h"
#include "kernel/powermgr.h"
#include "kernel/system.h"
#include "machine/hardware_builder.h"
#include "report/alert_extension.h"
#include "report/filter_extension.h"
#include "report/hex.h"
#include "report/names.h"
#include "report/report.h"
#include "report/timeline_derived.h"
#include "run/event_text.h"
#include "run/service_events.h"
#include "win32/faults.h"

namespace ferro::sim {
namespace {

namespace sc = scenario;

// A tag as the platform stores it: the four characters in memory order ("HpFM").
uint32_t TagValue(const std::string& text) {
  // The first character goes into the lowest byte, the order a little-endian machine keeps in
  // memory: "HpFM" gives 0x4D467048. A shorter text is padded with spaces, so "Hp" gives
  // 0x20207048, and characters past the fourth are ignored.
  uint32_t tag = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    tag |= uint32_t{c} << (8 * i);
  }
  return tag;
}

// A request's major function as a scenario names it: "pnp", "IRP_MJ_PNP" or a number.
std::optional<uint8_t> ParseCode(const std::string& text, const std::string& prefix,
                                 const std::function<std::string(uint8_t)>& name_of, int last) {
  // A leading digit means a number. Base 0 lets strtoul take decimal, 0x hex and leading-zero
  // octal, so "0x1b" and "27" are the same code. Trailing characters or a value above 0xFF refuse
  // the text; `last` does not limit numbers, only the search by name below.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 0);
    if (*end != 0 || number > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(number);
  }
  std::string wanted;
  // Names match in either case, with or without the prefix: "pnp" becomes "PNP", then
  // "IRP_MJ_PNP". The cast to unsigned char is needed because toupper is undefined for negative
  // values other than EOF.
  for (char c : text) wanted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (wanted.rfind(prefix, 0) != 0) wanted = prefix + wanted;
  // The names come from the same function the report side uses, so there is no second table to
  // keep in step; the lowest code whose name matches wins.
  for (int code = 0; code <= last; ++code) {
    if (name_of(static_cast<uint8_t>(code)) == wanted) return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

std::optional<uint8_t> MajorCode(const std::string& text) {
  return ParseCode(text, "IRP_MJ_", MajorName, IRP_MJ_MAXIMUM_FUNCTION);
}

// Minor codes are reused between major functions, so the name search is bound to one major: 0 is
// IRP_MN_START_DEVICE for PnP but IRP_MN_WAIT_WAKE for power. The whole byte range is searched.
std::optional<uint8_t> MinorCode(uint8_t major, const std::string& text) {
  return ParseCode(text, "IRP_MN_", [&](uint8_t minor) { return MinorName(major, minor); }, 0xFF);
}

std::optional<std::string> ModuleOf(const sc::FailEvent& event) {
  if (!event.driver.given) return std::nullopt;
  return event.driver.value;
}

}  // namespace

// The scenario and the machine are held by reference and must outlive the player.
Player::Player(const sc::Scenario& scenario, SimMachine& machine, bool irps, StepViews views)
    : scenario_(scenario), machine_(machine), views_(views), alert_(machine) {
  run_.scenario = scenario.name.value;
  run_.irps = irps;
}

RunRecord Player::Play() {
  for (std::size_t index = 0; index < scenario_.events.size(); ++index) {
    const sc::Event& event = scenario_.events[index];
    StepRecord& step = run_.steps.emplace_back();
    step.index = static_cast<int>(index);
    step.event = EventName(event);
    step.text = EventText(event);
    kernel::SetStep(step.index);
    // Emptied before the event so that the log read after it holds this step's configuration
    // writes alone.
    machine_.hardware().clear_write_log();
    const bool views = views_ == StepViews::Record;
    // Nothing runs between two steps: this one begins with the functions the last one left.
    if (views) {
      step.functions_before = index == 0 ? FunctionList(machine_.hardware().functions())
                                         : run_.steps[index - 1].functions_after;
    }
    // Settling is inside the try as well, so a bug check raised by work the event merely set going
    // still belongs to this step. In that case the outcome PlayEvent returned is kept.
    try {
      step.outcome = PlayEvent(event, step);
      machine_.Settle();
    } catch (const kernel::BugCheckException& bugcheck) {
      run_.end = RunEnd::BugCheck;
      run_.bugcheck = bugcheck.record();
    } catch (const kernel::BreakStopException&) {
      run_.end = RunEnd::BreakStop;
      step.outcome = "stopped at a break point";
    } catch (const std::invalid_argument& refused) {
      // A refused argument becomes the step's remark and leaves run_.end alone, so the run goes on
      // with the next event.
      step.outcome = refused.what();
    }
    // A bug check may be on record without its exception having arrived here, so the kernel is
    // asked too. When it has one, it takes precedence over a break stop noted above.
    if (!run_.bugcheck) {
      if (auto bugcheck = kernel::LastBugCheck()) {
        run_.end = RunEnd::BugCheck;
        run_.bugcheck = bugcheck;
      }
    }
    // From here on the step is completed even when the run has just ended; the loop is left only
    // at the bottom, so the last step also shows the state it left behind.
    step.config_writes = machine_.hardware().write_log();
    if (views) {
      step.functions_after = FunctionList(step.functions_before, machine_.hardware().functions());
      step.alert_device = CurrentAlertDevice();
    }
    // Even a quiet run names the objects in the problems it prints. The step keeps what changed
    // since the step before: the objects placed or gone, the filters classified.
    TreeStep tree = TreeSince(tree_);
    step.objects = std::move(tree.objects);
    if (views) {
      // The child filters are read out of the new tree, so this has to come before the tree is
      // moved into tree_ below.
      std::vector<ChildFilterView> filters = ChildFilters(tree.tree);
      step.classifications = Classifications(filters_, filters);
      filters_ = std::move(filters);
    }
    tree_ = std::move(tree.tree);
    if (run_.end != RunEnd::Ok) break;
  }
  run_.modules = machine_.deliverables();
  // The record is moved out rather than copied, which leaves run_ spent: a player can play its
  // scenario once.
  return std::move(run_);
}

std::string Player::PlayEvent(const sc::Event& event, StepRecord& step) {
  // The branch is chosen at compile time for each event type. The lambda names std::string as its
  // result because some branches return a literal and others a built message, while std::visit
  // needs one type for all.
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sc::BootEvent>) {
          machine_.PowerOn();
          std::string failures;
          for (const std::string& failure : machine_.load_failures()) {
            failures += (failures.empty() ? "" : "; ") + failure;
          }
          return failures;
        } else if constexpr (std::is_same_v<T, sc::InsertEvent>) {
          return Insert(e);
        } else if constexpr (std::is_same_v<T, sc::RemoveEvent>) {
          return Remove(e.slot.value, false);
        } else if constexpr (std::is_same_v<T, sc::SurpriseRemoveEvent>) {
          return Remove(e.slot.value, true);
        } else if constexpr (std::is_same_v<T, sc::SleepEvent>) {
          // SleepState counts from S1 = 0, so the value is an offset from PowerSystemSleeping1: S3
          // is 2 and gives PowerSystemSleeping3, and S4 is 3 and gives PowerSystemHibernate.
          const auto state = static_cast<SYSTEM_POWER_STATE>(
              PowerSystemSleeping1 + static_cast<int>(e.state.value));
          NTSTATUS status = kernel::power::Sleep(state);
          return NT_SUCCESS(status) ? "" : "sleep refused: " + StatusText(status);
        } else if constexpr (std::is_same_v<T, sc::WakeEvent>) {
          NTSTATUS status = kernel::power::Wake();
          return NT_SUCCESS(status) ? "" : "wake failed: " + StatusText(status);
        } else if constexpr (std::is_same_v<T, sc::DevicePowerEvent>) {
          return DevicePower(e);
        } else if constexpr (std::is_same_v<T, sc::SetEvent>) {
          // A level the event does not give is passed as nullopt, not as its default 0, so that
          // "not given" stays distinct from "set to 0".
          machine_.SetFilterLevels(
              e.trace_level.given ? std::optional<uint32_t>(e.trace_level.value) : std::nullopt,
              e.break_level.given ? std::optional<uint32_t>(e.break_level.value) : std::nullopt);
          return "";
        } else if constexpr (std::is_same_v<T, sc::FailEvent>) {
          return Fail(e, step.text);
        } else if constexpr (std::is_same_v<T, sc::SnapshotEvent>) {
          return Snapshot(e, step.index);
        } else if constexpr (std::is_same_v<T, sc::NotifyEvent>) {
          return alert_.Notify(e);
        } else if constexpr (std::is_same_v<T, sc::AlertDeviceEvent>) {
          return alert_.AlertDevice(e);
        } else if constexpr (std::is_same_v<T, sc::OpenEvent>) {
          return user_.Open(e);
        } else if constexpr (std::is_same_v<T, sc::IoctlEvent>) {
          return user_.Ioctl(e);
        } else if constexpr (std::is_same_v<T, sc::ReadEvent>) {
          return user_.Read(e);
        } else if constexpr (std::is_same_v<T, sc::WriteEvent>) {
          return user_.Write(e);
        } else if constexpr (std::is_same_v<T, sc::CancelEvent>) {
          return user_.Cancel(e);
        } else if constexpr (std::is_same_v<T, sc::CloseEvent>) {
          return user_.Close(e);
        } else if constexpr (std::is_same_v<T, sc::ServiceEvent>) {
          return PlayService(e);
        } else if constexpr (std::is_same_v<T, sc::DismissEvent>) {
          return PlayDismiss();
        } else {
          return "not played: this machine has no Win32 service or user-mode file I/O yet";
        }
      },
      event.kind);
}

// Play's catches do not apply here: a bug check, a break stop or a refused argument reaches the
// caller as an exception. The scratch record only supplies the text and index that PlayEvent
// reads.
std::string Player::PlayUnrecorded(const sc::Event& event) {
  StepRecord scratch;
  const std::string outcome = PlayEvent(event, scratch);
  machine_.Settle();
  return outcome;
}

std::string Player::Insert(const sc::InsertEvent& event) {
  auto card = scenario_.cards.find(event.card.value);
  if (card == scenario_.cards.end()) return "no card named " + event.card.value;
  // The slot's change makes the bus driver have its bus enumerated again.
  machine_.hardware().insert_card(event.slot.value, CardFromScenario(card->first, card->second));
  return "";
}

std::string Player::Remove(uint32_t slot, bool surprise) {
  auto info = machine_.hardware().slot(slot);
  // A slot that does not exist and a slot without a card get the same answer.
  if (!info || !info->occupant) return "slot " + std::to_string(slot) + " is empty";
  if (!surprise) {
    // Orderly: the operator asks for the card's ejection; every function of the card is removed
    // together, then the bus driver cuts the slot's power and releases the card.
    std::vector<kernel::pnp::NodeId> nodes;
    for (const pcihw::FunctionInfo& function : machine_.hardware().functions()) {
      // A function is matched by segment and device, which gathers all functions of a
      // multifunction card. One without a bus number is passed over, as its node cannot be looked
      // up without it.
      if (function.segment != info->segment || function.device != info->device || !function.bus) continue;
      if (auto node = machine_.NodeOfFunction(*function.bus, function.device, function.function)) {
        nodes.push_back(node);
      }
    }
    NTSTATUS status = kernel::pnp::RemoveAndEject(nodes);
    // STATUS_NO_SUCH_DEVICE does not count as a refusal: the card is still taken out below. Any
    // other failure returns before the hardware is touched.
    if (!NT_SUCCESS(status) && status != STATUS_NO_SUCH_DEVICE) {
      return "removal refused: " + StatusText(status) + "; the card stays";
    }
  }
  // Pulled (what the eject left, or the card itself for a surprise removal): the bus driver
  // reports the change and the bus is enumerated again.
  if (machine_.hardware().slot(slot)->occupant) machine_.hardware().remove_card(slot);
  return "";
}

std::string Player::DevicePower(const sc::DevicePowerEvent& event) {
  const sc::BusAddress& at = event.device.value;
  kernel::pnp::NodeId node = machine_.NodeOfFunction(at.bus, at.device, at.function);
  if (node == 0) return "no device at " + Bdf(at.bus, at.device, at.function);
  // PowerState counts from D0 = 0, so the value is an offset from PowerDeviceD0: D3 adds 3 and
  // gives PowerDeviceD3.
  const auto state = static_cast<DEVICE_POWER_STATE>(PowerDeviceD0 + static_cast<int>(event.state.value));
  NTSTATUS status = kernel::power::RequestDevicePower(node, state);
  return NT_SUCCESS(status) ? "" : "device power request failed: " + StatusText(status);
}

// Builds the whole rule first and arms it in the last step, so each "not armed" return leaves the
// kernel's faults as they were. With `after` 2 and `count` 1, two matching calls pass and the
// third fails.
std::string Player::Fail(const sc::FailEvent& event, const std::string& text) {
  kernel::FaultRule rule;
  rule.count = static_cast<int>(event.count.value);
  rule.skip = static_cast<int>(event.after.value);
  rule.module = ModuleOf(event);
  rule.text = text;
  switch (event.what.value) {
    case sc::FailWhat::Pool:
      rule.what = kernel::Fault::Pool;
      if (event.tag.given) rule.tag = TagValue(event.tag.value);
      break;
    case sc::FailWhat::ErrorLog: rule.what = kernel::Fault::ErrorLog; break;
    case sc::FailWhat::CreateDevice: rule.what = kernel::Fault::CreateDevice; break;
    case sc::FailWhat::Attach: rule.what = kernel::Fault::Attach; break;
    case sc::FailWhat::Symlink: rule.what = kernel::Fault::Symlink; break;
    case sc::FailWhat::AcpiInterface: rule.what = kernel::Fault::AcpiInterface; break;
    case sc::FailWhat::AcpiRegister: rule.what = kernel::Fault::AcpiRegister; break;
    case sc::FailWhat::Interface: rule.what = kernel::Fault::Interface; break;
    case sc::FailWhat::Irp:
      rule.what = kernel::Fault::Irp;
      // Giving a major function turns the rule from Irp into Request, which fails a matching
      // request as it is sent. The minor is read only together with a major, since its name means
      // nothing without one.
      if (event.major.given) {
        rule.what = kernel::Fault::Request;
        rule.major = MajorCode(event.major.value);
        if (!rule.major) return "not armed: no major function \"" + event.major.value + "\"";
        // Tested on the parsed code, so "power", "IRP_MJ_POWER" and 0x16 are all refused.
        if (*rule.major == IRP_MJ_POWER) return "not armed: power requests cannot be failed as sent";
        if (event.minor.given) {
          rule.minor = MinorCode(*rule.major, event.minor.value);
          if (!rule.minor) return "not armed: no minor function \"" + event.minor.value + "\"";
        }
      }
      break;
    case sc::FailWhat::Reads:
    case sc::FailWhat::Writes:
      rule.what = event.what.value == sc::FailWhat::Reads ? kernel::Fault::ConfigRead
                                                          : kernel::Fault::ConfigWrite;
      // The address is matched as each cycle is made, so that a function that is not there
      // yet (a card about to go in) can be named.
      if (event.device.given) {
        rule.bus = event.device.value.bus;
        rule.device = event.device.value.device;
        rule.function = event.device.value.function;
      }
      // The range is taken as a pair: when the first register is given, the last is copied with
      // it.
      if (event.first_register.given) {
        rule.first_register = event.first_register.value;
        rule.last_register = event.last_register.value;
      }
      if (event.short_length.given) rule.short_bytes = event.short_length.value;
      break;
    case sc::FailWhat::Win32:
      if (!win32::CanFail(event.call.value)) {
        return "not armed: the Win32 stand-in has no routine \"" + event.call.value + "\" to make fail";
      }
      rule.what = kernel::Fault::Win32;
      rule.call = event.call.value;
      break;
  }
  kernel::ArmFault(std::move(rule));
  return "";
}

std::string Player::Snapshot(const sc::SnapshotEvent& event, int step) {
  // Runs before this step's own settling, so a snapshot shows the machine as the previous step
  // left it. Without views it is skipped with no remark.
  if (views_ == StepViews::Skip) return "";
  run_.snapshots.push_back(
      {step, event.label.value, PciJson(machine_.hardware(), step), DevicesJson(step)});
  return "";
}

}  // namespace ferro::sim
