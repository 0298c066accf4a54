// The order in which the daemon runs its cycles, and the status line they leave:
//   start-up:           enrollment ("startup"); then one upload: "approved" when
//                       that enrollment approved the bridge, else "requested" when
//                       the service asked for a fresh inventory, else "startup";
//                       then the last-heard cycle when the bridge was approved or
//                       now has a shared secret in effect.
//   enrollment tick:    enrollment ("scheduled"); when it approved the bridge, an
//                       upload ("approved") and the last-heard cycle; else when the
//                       service asked for a fresh inventory, an upload ("requested").
//   configuration tick: an upload ("scheduled").
//   last-heard tick:    the last-heard cycle.
// After each of these the status line (status_line.hpp) goes to the status sink.
// The cycles themselves come as functions, so that stand-ins can take their place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "service/approval.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"
#include "status_line.hpp"

namespace quorvel {

struct CycleFunctions {
  std::function<EnrollmentCycleResult(std::string_view reason)> enrollment;
  std::function<ConfigUploadResult(std::string_view reason)> configUpload;
  std::function<LastheardResult()> lastheard;
};

// The daemon's own cycles on its shared records, which must outlive the result, as
// must `saver`, through which the progress state is saved, and `last`, which keeps
// the bridge's report and connection from one last-heard cycle to the next (never
// null; a new one may take its place between cycles).
CycleFunctions daemonCycles(const Config& cfg, Credential& cred, State& state, ProgressSaver& saver,
                            std::unique_ptr<LastPoll>& last);

class Cycles {
 public:
  using StatusSink = std::function<void(std::string_view line)>;

  // `cfg` and `cred` are read for the shared secret and the device id in effect;
  // both must outlive the object. An empty `status` sink: no status line is made.
  Cycles(const Config& cfg, const Credential& cred, CycleFunctions cycles, StatusSink status);

  void startup();
  void enrollmentTick();
  void configTick();
  void lastheardTick();

  // A reload's outcome for the status line: the line logged for its failure, or
  // empty after a success.
  void reloaded(std::string failure);

  // The status line for what the cycles have done so far.
  std::string statusLine() const;

 private:
  EnrollmentOutcome enrollment(std::string_view reason);
  void upload(std::string_view reason);
  void lastheard();
  void report();

  const Config& cfg_;
  const Credential& cred_;
  CycleFunctions cycles_;
  StatusSink status_;
  StatusLine line_;
};

}  // namespace quorvel
