// The order of the daemon's cycles at start-up and on each tick, with stand-ins in
// place of the cycles, and the status line they leave.
#include "cycles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Case {
  std::string name;
  EnrollmentOutcome outcome;      // {Approved, ForceInventoryUpload}
  std::string configSecret;       // a shared secret in the settings
  std::string cachedSecret;       // one already in the credential
  std::vector<std::string> want;  // between the enrollment and the status line
};

// `first`, then `middle`, then the status line.
std::vector<std::string> framed(const std::string& first, std::vector<std::string> middle) {
  middle.insert(middle.begin(), first);
  middle.push_back("status");
  return middle;
}

class CyclesTest : public ::testing::Test {
 protected:
  CyclesTest() { cfg.DeviceID = "dev-1"; }

  // Cycles whose stand-ins append to `calls` what they were asked; the status
  // sink appends "status". The enrollment answers with `enrollmentResult` and,
  // when that approves the bridge, puts a secret into the credential as the real
  // cycle does.
  Cycles cycles() {
    CycleFunctions standIns{
        [this](std::string_view reason) {
          calls.push_back("enrollment " + std::string(reason));
          if (enrollmentResult.outcome.Approved) cred.SharedSecret = "issued";
          return enrollmentResult;
        },
        [this](std::string_view reason) {
          calls.push_back("upload " + std::string(reason));
          return uploadResult;
        },
        [this] {
          calls.push_back("lastheard");
          return lastheardResult;
        },
    };
    return Cycles(cfg, cred, std::move(standIns), [this](std::string_view line) {
      calls.push_back("status");
      statuses.emplace_back(line);
    });
  }

  // The calls that `run` makes when the enrollment answers as `c` says, with the
  // secrets of `c` in place.
  std::vector<std::string> callsOf(void (Cycles::*run)(), const Case& c) {
    calls.clear();
    cfg.SharedSecret = c.configSecret;
    cred.SharedSecret = c.cachedSecret;
    enrollmentResult = {c.outcome, ""};
    Cycles subject = cycles();
    (subject.*run)();
    return calls;
  }

  Config cfg;
  Credential cred;
  EnrollmentCycleResult enrollmentResult;
  ConfigUploadResult uploadResult;
  LastheardResult lastheardResult;
  std::vector<std::string> calls;
  std::vector<std::string> statuses;
};

TEST_F(CyclesTest, StartupUploadsOnceForTheRightReasonThenPollsWhenEnrolled) {
  const Case cases[] = {
      {"approved", {true, false}, "", "", {"upload approved", "lastheard"}},
      {"approved and asked for an inventory",
       {true, true},
       "",
       "",
       {"upload approved", "lastheard"}},
      {"asked for an inventory", {false, true}, "", "", {"upload requested"}},
      {"asked for an inventory with a secret",
       {false, true},
       "s",
       "",
       {"upload requested", "lastheard"}},
      {"pending", {false, false}, "", "", {"upload startup"}},
      {"pending with a configured secret",
       {false, false},
       "s",
       "",
       {"upload startup", "lastheard"}},
      {"pending with a cached secret", {false, false}, "", "s", {"upload startup", "lastheard"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(callsOf(&Cycles::startup, c),
                ElementsAreArray(framed("enrollment startup", c.want)))
        << c.name;
  }
}

TEST_F(CyclesTest, EnrollmentTickUploadsOnlyWhenApprovedOrAsked) {
  const Case cases[] = {
      {"approved", {true, false}, "", "", {"upload approved", "lastheard"}},
      {"asked for an inventory", {false, true}, "", "", {"upload requested"}},
      {"asked for an inventory while enrolled", {false, true}, "s", "", {"upload requested"}},
      {"both: only the approved upload", {true, true}, "", "", {"upload approved", "lastheard"}},
      {"neither", {false, false}, "", "", {}},
      {"neither while enrolled", {false, false}, "s", "s", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(callsOf(&Cycles::enrollmentTick, c),
                ElementsAreArray(framed("enrollment scheduled", c.want)))
        << c.name;
  }
}

TEST_F(CyclesTest, TimerTicksRunTheirOneCycle) {
  Cycles ticks = cycles();
  ticks.configTick();
  EXPECT_THAT(calls, ElementsAre("upload scheduled", "status"));
  calls.clear();
  ticks.lastheardTick();
  EXPECT_THAT(calls, ElementsAre("lastheard", "status"));
}

TEST_F(CyclesTest, StatusLineHoldsWhatTheCyclesReported) {
  constexpr int64_t kNoon = 1774958400;  // 2026-03-31 12:00:00 UTC
  FixedUnixClock clock(kNoon);
  Cycles ticks = cycles();
  EXPECT_EQ(ticks.statusLine(), "pending approval device=dev-1; no delivery yet");

  enrollmentResult = {{false, false}, "bridge enrollment failed (startup): down"};
  ticks.startup();
  EXPECT_THAT(statuses, ElementsAre("pending approval device=dev-1; no delivery yet; last "
                                    "failure: bridge enrollment failed (startup): down"));

  // The delivery counts from when the cycle ended, not from when it began.
  enrollmentResult = {{true, false}, ""};
  lastheardResult = {LastheardResult::Outcome::kSent, 3, ""};
  CycleFunctions slow{
      [this](std::string_view) {
        cred.SharedSecret = "issued";
        return enrollmentResult;
      },
      [this](std::string_view) { return uploadResult; },
      [&] {
        clock.set(kNoon + 5);
        return lastheardResult;
      },
  };
  statuses.clear();
  Cycles(cfg, cred, std::move(slow), [this](std::string_view line) {
    statuses.emplace_back(line);
  }).enrollmentTick();
  EXPECT_THAT(statuses,
              ElementsAre("enrolled device=dev-1; last delivery 2026-03-31 12:00:05 UTC rows=3"));
}

}  // namespace
}  // namespace quorvel
