// Deterministic inputs shared by the benchmarks: a netwatch report shaped like the
// bridge's (one last-heard record per line, a fifth of them ending in CR LF), a
// progress state full of digests, and a large RNCP INI text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "collect/lastheard.hpp"
#include "common/crypto.hpp"

namespace quorvel::bench {

inline constexpr size_t kReportLines = 5000;

// One record, e.g. "2026-12-17 10:00:01 DL1ABC TG 262 ts1 3.4s #123".
inline std::string reportLine(uint64_t seq, uint64_t r) {
  static constexpr const char* kCalls[] = {"DL1ABC", "PA3XYZ", "G4KLM",  "ON4AB",
                                           "F5NOP",  "OE1QRS", "SP9TUV", "OK2WXY"};
  static constexpr int kGroups[] = {262, 91, 2, 9, 204, 232, 2620, 26298};
  const uint64_t second = seq % 86400;
  auto two = [](uint64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  const int tenths = 5 + static_cast<int>((r >> 20) % 300);
  return "2026-12-17 " + two(second / 3600) + ":" + two(second / 60 % 60) + ":" + two(second % 60) +
         " " + kCalls[r % 8] + " TG " + std::to_string(kGroups[(r >> 8) % 8]) + " ts" +
         std::to_string(1 + ((r >> 16) & 1)) + " " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + "s #" + std::to_string(seq);
}

// `lines` distinct records starting at sequence number `first`, LF or CR LF ended.
inline std::string makeReport(size_t lines, uint64_t first = 1) {
  std::mt19937_64 rng(first);
  std::string body;
  body.reserve(lines * 56);
  for (size_t i = 0; i < lines; ++i) {
    const uint64_t r = rng();
    body += reportLine(first + i, r);
    body += (r >> 40) % 5 == 0 ? "\r\n" : "\n";
  }
  return body;
}

// A state holding the digests of every non-empty line of `report`.
inline State stateOf(std::string_view report) {
  State state;
  for (const auto& line : splitNonEmptyLines(report)) state.Hashes.push_back(sha256Hex(line));
  state.HashesPresent = true;
  return state;
}

// An RNCP INI text of at least `bytes` bytes: repeated peer sections with a
// password section, comments, blank lines and a few CR LF endings.
inline std::string makeRNCPINI(size_t bytes) {
  std::string out;
  out.reserve(bytes + 512);
  for (size_t n = 0; out.size() < bytes; ++n) {
    const std::string id = std::to_string(n);
    out += "; peer " + id + "\n[peer " + id + "]\n";
    out += "name = BRIDGE-" + id + "\ncallsign = DL0" + id + "\n";
    out += "master host = 10.0." + std::to_string(n % 250) + ".1\r\n";
    out += "listen port = " + std::to_string(62000 + n % 1000) + "\n";
    out += "  Password\t= s3cret=" + id + "\n";
    out += "packet authentication = " + id + "abcdef\n";
    out += "# password = comment " + id + "\n\n";
    out += "[Passwords " + id + "]\nadmin = hunter" + id + "\npeer DL1ABC = letmein\n\n";
  }
  return out;
}

}  // namespace quorvel::bench
