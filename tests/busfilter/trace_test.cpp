// The trace convention: a trace point's line prints when HotpTraceLevel is at least its level,
// and its break point is taken when HotpBreakLevel is at least its level, printed or not. Both
// levels are the debugger's to set; the driver only reads them.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "filter_fixture.h"
#include "kernel/debugger.h"
#include "kernel/faults.h"
#include "kernel/pool.h"

namespace hotp_test {
namespace {

// Both fields are checked by LinesAndBreakPointsFollowTheLevels. The level decides separately
// whether a line and a break are expected, and the pattern goes through regex_match, so fixed text
// has to pass through Literal first.
struct TracePoint {
  ULONG level;
  std::string line;  // a pattern for the whole line
};

// One path through the driver: what to do, and the trace points it passes, in order.
struct Path {
  std::string name;
  // Left empty by paths that return no trace points, since it is compared only inside the loop
  // over points.
  std::string routine;  // where its break points are taken
  // Does the work and then returns the expected points. They can't be listed beforehand, because
  // the lines contain device addresses that exist only once the path has run.
  std::function<std::vector<TracePoint>()> run;
};

// Puts a backslash before each regex metacharacter; in the replacement, $& stands for the matched
// character. "(Type 0 State 4)" becomes "\(Type 0 State 4\)", so the parentheses match themselves
// instead of forming a group.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The two values vary independently, so the parameter list can hold pairs where only lines or only
// breaks are expected.
struct Levels {
  ULONG trace;
  ULONG brk;
};

class TraceLevelTest : public FilterTest, public testing::WithParamInterface<Levels> {
 protected:
  std::string Begins(PDEVICE_OBJECT pdo) const {
    return Literal(Format("HotpAddDevice() begins with DriverObject = %s and PDO = %s \n",
                          Hex8(filt_).c_str(), Hex8(pdo).c_str()));
  }

  // Every path of the driver so far, on one machine.
  std::vector<Path> Paths() {
    // Order matters: the first path stores the filter in filter_, and the request paths further
    // down send to it. Nothing runs while the list is being built; the closures run one by one in
    // the test.
    std::vector<Path> paths;
    paths.push_back({"AddDevice succeeds", "ferrofilt!HotpAddDevice", [this] {
                       PDEVICE_OBJECT pdo = CreateBusPdo(bus_);
                       filter_ = AddBusFilter(pdo);
                       return std::vector<TracePoint>{
                           {4, Begins(pdo)},
                           {4, Literal(Format("HotpAddDevice - BusFilter %s attached to PDO %s "
                                              "(Immediate %s)\n",
                                              Hex(filter_).c_str(), Hex(pdo).c_str(),
                                              Hex(pdo).c_str()))}};
                     }});
    paths.push_back({"IoCreateDevice fails", "ferrofilt!HotpAddDevice", [this] {
                       PDEVICE_OBJECT pdo = CreateBusPdo(bus_);
                       kernel::FailNext(kernel::Fault::CreateDevice, 1, "ferrofilt");
                       EXPECT_EQ(AddDevice(pdo), STATUS_INSUFFICIENT_RESOURCES);
                       // The expected points stand in the order they are passed. With a trace
                       // level of 1 to 3 the opening line of level 4 is missing, and the failure
                       // line of level 1 is the first one printed.
                       return std::vector<TracePoint>{
                           {4, Begins(pdo)},
                           {1, Literal("HotpAddDevice: IoCreateDevice failed c000009a\n")}};
                     }});
    paths.push_back({"fast mutex block not allocated", "ferrofilt!HotpAddDevice", [this] {
                       PDEVICE_OBJECT pdo = CreateBusPdo(bus_);
                       FailNextFastMutexBlock();
                       EXPECT_EQ(AddDevice(pdo), STATUS_INSUFFICIENT_RESOURCES);
                       return std::vector<TracePoint>{
                           {4, Begins(pdo)},
                           {1, Literal("HotpAddDevice: allocation of fast mutex failed\n")}};
                     }});
    paths.push_back({"attachment refused", "ferrofilt!HotpAddDevice", [this] {
                       PDEVICE_OBJECT pdo = CreateBusPdo(bus_);
                       kernel::FailNext(kernel::Fault::Attach, 1, "ferrofilt");
                       EXPECT_EQ(AddDevice(pdo), STATUS_INSUFFICIENT_RESOURCES);
                       // AddDevice fails here, so the test gets no pointer to the filter device
                       // and accepts any eight lowercase hex digits for its address. That piece
                       // stays outside Literal, which would turn the character class into plain
                       // text.
                       return std::vector<TracePoint>{
                           {4, Begins(pdo)},
                           {1, Literal("HotpAddDevice: IoAttachDeviceToDeviceStack from ") +
                                   "[0-9a-f]{8}" + Literal(" to " + Hex8(pdo) + " failed\n")}};
                     }});
    // The handlers' entry trace points, reached through the routers.
    const struct {
      const char* name;
      ULONG signature;
      UCHAR major;
      const char* routine;
      ULONG level;
      const char* line;
    } requests[] = {
        {"PnP to a bus filter", kBusSignature, IRP_MJ_PNP, "ferrofilt!HotpBusDispatchPnp", 3,
         "HotpBusDispatchPnp: DevObj 0x%lx IRP 0x%x\n"},
        {"PnP to a child filter", kChildSignature, IRP_MJ_PNP,
         "ferrofilt!HotpChildDeviceDispatchPnp", 3,
         "HotpChildDeviceDispatchPnp: DevObj 0x%lx (013000) IRP 0x%x\n"},
        {"power to a bus filter", kBusSignature, IRP_MJ_POWER, "ferrofilt!HotpBusDispatchPower",
         4, "HotpBusDispatchPower - DevObj %lx MinorFunction %x (Type 0 State 4)\n"},
        {"power to a child filter", kChildSignature, IRP_MJ_POWER,
         "ferrofilt!HotpChildDeviceDispatchPower", 4,
         "HotpChildDeviceDispatchPower - DevObj %lx MinorFunction %x (Type 0 State 4)\n"},
    };
    for (const auto& r : requests) {
      // The entry r is captured by value because the closure runs after Paths has returned, when
      // the local requests array no longer exists.
      paths.push_back({r.name, r.routine, [this, r] {
                         // The routers choose the handler by Signature, so one filter device can
                         // serve as bus filter and as child filter.
                         BusExtension(filter_).Signature = r.signature;
                         const UCHAR minor =
                             r.major == IRP_MJ_PNP ? IRP_MN_QUERY_STOP_DEVICE : IRP_MN_QUERY_POWER;
                         Send(filter_, [&](PIO_STACK_LOCATION location) {
                           location->MajorFunction = r.major;
                           location->MinorFunction = minor;
                           // These values give the fixed "Type 0 State 4" in the power lines:
                           // SystemPowerState is 0 and PowerSystemSleeping3 is 4. The PnP lines
                           // don't print them.
                           location->Parameters.Power.Type = SystemPowerState;
                           location->Parameters.Power.State.SystemState = PowerSystemSleeping3;
                         });
                         // Put back so that the paths after these, which don't set a signature
                         // themselves, run on a bus filter again.
                         BusExtension(filter_).Signature = kBusSignature;
                         const unsigned long device = reinterpret_cast<uintptr_t>(filter_);
                         return std::vector<TracePoint>{
                             {r.level, Literal(Format(r.line, device, minor))}};
                       }});
    }
    // These requests pass no trace point, so the empty list makes the test demand that neither a
    // line nor a break appears, whatever the levels are.
    for (UCHAR major : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_CREATE, IRP_MJ_SYSTEM_CONTROL}) {
      paths.push_back({Format("major %#x", major), "", [this, major] {
                         Send(filter_, [&](PIO_STACK_LOCATION l) { l->MajorFunction = major; });
                         return std::vector<TracePoint>{};
                       }});
    }
    return paths;
  }

  PDEVICE_OBJECT filter_ = nullptr;
};

TEST_P(TraceLevelTest, LinesAndBreakPointsFollowTheLevels) {
  const Levels levels = GetParam();
  SetLevels(levels.trace, levels.brk);

  for (const Path& path : Paths()) {
    SCOPED_TRACE(path.name);
    const std::size_t lines_before = kernel::Transcript().size();
    const std::size_t breaks_before = kernel::Breaks().size();

    const std::vector<TracePoint> points = path.run();

    const auto lines = LinesSince(lines_before);
    const auto& breaks = kernel::Breaks();
    // The two counters advance separately. With levels {2, 4} and the points 4 and 1 of a failed
    // IoCreateDevice, the first point only breaks, after lines_before + 0, and the second prints
    // and breaks, after lines_before + 1.
    std::size_t printed = 0, taken = 0;
    for (const TracePoint& point : points) {
      if (levels.trace >= point.level) {
        // An ASSERT rather than an EXPECT, because the next line indexes with printed and must not
        // run past the end when a line is missing.
        ASSERT_LT(printed, lines.size()) << "missing line of level " << point.level;
        EXPECT_TRUE(std::regex_match(lines[printed], std::regex(point.line))) << lines[printed];
        ++printed;
      }
      if (levels.brk >= point.level) {
        ASSERT_LT(breaks_before + taken, breaks.size()) << "missing break of level " << point.level;
        const kernel::BreakRecord& taken_break = breaks[breaks_before + taken];
        EXPECT_EQ(taken_break.routine, path.routine);
        EXPECT_EQ(taken_break.after_line, lines_before + printed)
            << "a break point follows its own line, and only it";
        ++taken;
      }
    }
    // Catches what the loop can't see: lines or breaks beyond the expected ones.
    EXPECT_EQ(lines.size(), printed);
    EXPECT_EQ(breaks.size(), breaks_before + taken);
  }

  // The driver never changed either level.
  EXPECT_EQ(TraceLevel(), levels.trace);
  EXPECT_EQ(BreakLevel(), levels.brk);
}

// Levels compare unsigned: a level with the top bit set is above every trace point.
INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         testing::Values(Levels{0, 0}, Levels{0, 4}, Levels{4, 0}, Levels{4, 4},
                                         Levels{1, 0}, Levels{0, 1}, Levels{3, 3}, Levels{2, 4},
                                         Levels{4, 2}, Levels{9, 9}, Levels{0x80000000, 0x80000000},
                                         Levels{0xFFFFFFFF, 0}),
                         [](const testing::TestParamInfo<Levels>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so the levels are printed as bare hex, for example
                           // Trace80000000Break80000000.
                           return Format("Trace%lxBreak%lx", (unsigned long)info.param.trace,
                                         (unsigned long)info.param.brk);
                         });

using TraceTest = FilterTest;

TEST_F(TraceTest, LevelsStartAtZeroAndAreSetFromOutside) {
  EXPECT_EQ(TraceLevel(), 0u);
  EXPECT_EQ(BreakLevel(), 0u);
  // A debugger's write is what the driver reads on its next trace point.
  TraceLevel() = 4;
  AddBusFilter(pdo_);
  // Counting from 0 takes in the whole transcript. A successful AddDevice passes two points of
  // level 4, and the break level is still 0, so two lines and no breaks are expected.
  EXPECT_EQ(LinesSince(0).size(), 2u);
  EXPECT_TRUE(kernel::Breaks().empty());
}

}  // namespace
}  // namespace hotp_test
