/*
 * Runs the enrollment, upload and last-heard cycles in a set order at start-up and on timer ticks.
 * Private wrappers call the supplied functions and record their results in one status line object,
 * and an enrollment's outcome decides which cycles follow. Start-up and ticks end by reporting
 * that line, while a reload's outcome is only recorded and shows up when the line is next
 * rendered.
 */
#include "cycles.hpp"

#include <utility>

#include "common/clock.hpp"

namespace quorvel {

CycleFunctions daemonCycles(const Config& cfg, Credential& cred, State& state, ProgressSaver& saver,
                            std::unique_ptr<LastPoll>& last) {
  return {
      [&cfg, &cred](std::string_view reason) { return runEnrollmentCycle(cfg, cred, reason); },
      [&cfg, &cred](std::string_view reason) { return runConfigUploadCycle(cfg, cred, reason); },
      [&cfg, &cred, &state, &saver, &last] {
        // The lambda holds a reference to the owning pointer and dereferences it on every call, so
        // a replacement made between cycles is picked up.
        return runLastheardCycle(cfg, cred, state, saver, *last);
      },
  };
}

Cycles::Cycles(const Config& cfg, const Credential& cred, CycleFunctions cycles, StatusSink status)
    : cfg_(cfg), cred_(cred), cycles_(std::move(cycles)), status_(std::move(status)) {}

void Cycles::startup() {
  const EnrollmentOutcome outcome = enrollment("startup");
  upload(outcome.Approved ? "approved" : outcome.ForceInventoryUpload ? "requested" : "startup");
  // Approval alone is enough here, even when no shared secret is in effect.
  if (outcome.Approved || !effectiveSharedSecret(cfg_, cred_).empty()) lastheard();
  report();
}

void Cycles::enrollmentTick() {
  const EnrollmentOutcome outcome = enrollment("scheduled");
  if (outcome.Approved) {
    upload("approved");
    lastheard();
  } else if (outcome.ForceInventoryUpload) {
    upload("requested");
  }
  report();
}

void Cycles::configTick() {
  upload("scheduled");
  report();
}

void Cycles::lastheardTick() {
  lastheard();
  report();
}

void Cycles::reloaded(std::string failure) {
  line_.recordReload(std::move(failure));
}

std::string Cycles::statusLine() const {
  return line_.render(effectiveDeviceID(cfg_, cred_), !effectiveSharedSecret(cfg_, cred_).empty());
}

EnrollmentOutcome Cycles::enrollment(std::string_view reason) {
  EnrollmentCycleResult result = cycles_.enrollment(reason);
  line_.record(result);
  return result.outcome;
}

void Cycles::upload(std::string_view reason) {
  line_.record(cycles_.configUpload(reason));
}

void Cycles::lastheard() {
  const LastheardResult result = cycles_.lastheard();
  line_.record(result, unixSecondsNow());  // when the cycle ended
}

void Cycles::report() {
  // Calling an empty std::function would throw.
  if (status_) status_(statusLine());
}

}  // namespace quorvel
