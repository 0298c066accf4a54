/*
 * Turns a JSON object of changes into one ControlRequest without touching the running peer. A
 * table pairs each key with a setter that checks the value and stores it in the request, and the
 * list of accepted keys is read from the same table. The request starts from a copy of the current
 * knobs, so knobs that are not mentioned keep their values. The first bad key or value ends the
 * parse with an error, and the partly filled request is dropped.
 */
#include "control.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel::devpeer {
namespace {

using Json = nlohmann::json;
using Setter = std::function<Status(const Json&, ControlRequest&)>;

// Both bounds are allowed. A value written as 5.0 is a floating-point number to the JSON library
// and is refused, although it is whole.
Result<int64_t> integerIn(const std::string& key, const Json& v, int64_t lo, int64_t hi) {
  if (!v.is_number_integer()) return fail(key + ": expected an integer");
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) {
    return fail(key + ": expected " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return n;
}

// Takes whole numbers as well as fractions: 0, 2 and 0.5 pass, -0.5 does not.
Result<double> nonNegative(const std::string& key, const Json& v) {
  if (!v.is_number()) return fail(key + ": expected a number");
  double d = v.get<double>();
  if (d < 0) return fail(key + ": must not be negative");
  return d;
}

// Does not convert: 0, 1 and the string "true" are refused.
Result<bool> boolean(const std::string& key, const Json& v) {
  if (!v.is_boolean()) return fail(key + ": expected true or false");
  return v.get<bool>();
}

// One hour, the longest delay a control request can set.
constexpr int64_t kMaxMs = 3600000;
// 64 MiB, or 67108864 bytes.
constexpr int64_t kMaxBigLine = 64 << 20;

// Built on the first call and never changed afterwards, so parseControlRequest() can keep a
// pointer to an entry. A setter returns an error or stores its value; it has no other effect. A
// new key that writes to r.knobs also has to be added to isKnobKey().
const std::vector<std::pair<std::string, Setter>>& setters() {
  static const std::vector<std::pair<std::string, Setter>> table = {
      {"fail_status",
       [](const Json& v, ControlRequest& r) -> Status {
         auto n = integerIn("fail_status", v, 0, 599);
         if (!n) return fail(n.error());
         // The range has a gap, because 0 switches failures off: 99 passes the check above and is
         // refused here.
         if (*n != 0 && *n < 100) return fail("fail_status: expected 0 or 100 to 599");
         r.knobs.failStatus = static_cast<int>(*n);
         return {};
       }},
      {"fail_path",
       [](const Json& v, ControlRequest& r) -> Status {
         if (!v.is_string()) return fail("fail_path: expected a string");
         // takeFailure() compares this with the start of the path, so an empty string matches
         // every request.
         r.knobs.failPath = v.get<std::string>();
         return {};
       }},
      {"fail_count",
       [](const Json& v, ControlRequest& r) -> Status {
         // -1 removes the limit, while 0 lets no failure through at all.
         auto n = integerIn("fail_count", v, -1, INT64_MAX);
         if (!n) return fail(n.error());
         r.knobs.failCount = *n;
         return {};
       }},
      {"fail_every",
       [](const Json& v, ControlRequest& r) -> Status {
         // 0 and 1 have the same effect: every matching request is a candidate for failure.
         auto n = integerIn("fail_every", v, 0, INT64_MAX);
         if (!n) return fail(n.error());
         r.knobs.failEvery = *n;
         return {};
       }},
      {"fail_body",
       [](const Json& v, ControlRequest& r) -> Status {
         if (!v.is_null() && !v.is_string()) return fail("fail_body: expected a string or null");
         // null and an empty string both bring back the default body that takeFailure() makes from
         // the status.
         r.knobs.failBody = v.is_null() ? "" : v.get<std::string>();
         return {};
       }},
      {"delay_ms",
       [](const Json& v, ControlRequest& r) -> Status {
         auto n = integerIn("delay_ms", v, 0, kMaxMs);
         if (!n) return fail(n.error());
         r.knobs.delayMs = *n;
         return {};
       }},
      {"stall",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("stall", v);
         if (!b) return fail(b.error());
         r.knobs.stall = *b;
         return {};
       }},
      {"bridge_status",
       [](const Json& v, ControlRequest& r) -> Status {
         // Below 300 the bridge still sends the report, under this status. From 300 on it sends a
         // short error page instead.
         auto n = integerIn("bridge_status", v, 100, 599);
         if (!n) return fail(n.error());
         r.knobs.bridgeStatus = static_cast<int>(*n);
         return {};
       }},
      {"bridge_delay_ms",
       [](const Json& v, ControlRequest& r) -> Status {
         auto n = integerIn("bridge_delay_ms", v, 0, kMaxMs);
         if (!n) return fail(n.error());
         r.knobs.bridgeDelayMs = *n;
         return {};
       }},
      {"bridge_stall",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("bridge_stall", v);
         if (!b) return fail(b.error());
         r.knobs.bridgeStall = *b;
         return {};
       }},
      {"bridge_big_line",
       [](const Json& v, ControlRequest& r) -> Status {
         // true is short for a line of 1 MiB (1048576 bytes) and false for none. This has to come
         // before integerIn(), which refuses booleans.
         if (v.is_boolean()) {
           r.knobs.bridgeBigLine = v.get<bool>() ? (1 << 20) : 0;
           return {};
         }
         auto n = integerIn("bridge_big_line", v, 0, kMaxBigLine);
         if (!n) return fail(n.error());
         r.knobs.bridgeBigLine = *n;
         return {};
       }},
      {"bridge_invalid_utf8",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("bridge_invalid_utf8", v);
         if (!b) return fail(b.error());
         r.knobs.bridgeInvalidUTF8 = *b;
         return {};
       }},
      {"bridge_body",
       [](const Json& v, ControlRequest& r) -> Status {
         // null returns to the generated report. An empty string is different: it is a fixed body,
         // so the bridge serves an empty report.
         if (v.is_null()) {
           r.knobs.bridgeBody.reset();
         } else if (v.is_string()) {
           r.knobs.bridgeBody = v.get<std::string>();
         } else {
           return fail("bridge_body: expected a string or null");
         }
         return {};
       }},
      {"bridge_down",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("bridge_down", v);
         if (!b) return fail(b.error());
         r.bridgeDown = *b;
         return {};
       }},
      {"bridge_add_lines",
       [](const Json& v, ControlRequest& r) -> Status {
         // A one-time amount, not a knob; 0 is valid and differs from leaving the key out only in
         // the list of applied keys.
         auto n = integerIn("bridge_add_lines", v, 0, 10000000);
         if (!n) return fail(n.error());
         r.bridgeAddLines = *n;
         return {};
       }},
      {"lines_per_second",
       [](const Json& v, ControlRequest& r) -> Status {
         auto d = nonNegative("lines_per_second", v);
         if (!d) return fail(d.error());
         r.linesPerSecond = *d;
         return {};
       }},
      {"repeat_percent",
       [](const Json& v, ControlRequest& r) -> Status {
         auto n = integerIn("repeat_percent", v, 0, 100);
         if (!n) return fail(n.error());
         r.repeatPercent = static_cast<int>(*n);
         return {};
       }},
      {"crlf_percent",
       [](const Json& v, ControlRequest& r) -> Status {
         auto n = integerIn("crlf_percent", v, 0, 100);
         if (!n) return fail(n.error());
         r.crlfPercent = static_cast<int>(*n);
         return {};
       }},
      {"approve_after",
       [](const Json& v, ControlRequest& r) -> Status {
         if (!v.is_number()) return fail("approve_after: expected a number");
         r.approveAfter = v.get<double>();
         return {};
       }},
      {"revoke_after",
       [](const Json& v, ControlRequest& r) -> Status {
         // There is no lower bound here, because a negative number means never.
         if (!v.is_number()) return fail("revoke_after: expected a number");
         r.revokeAfter = v.get<double>();
         return {};
       }},
      {"approve_now",
       [](const Json& v, ControlRequest& r) -> Status {
         // false is accepted and leaves the flag at its default, as if the key had not been given.
         auto b = boolean("approve_now", v);
         if (!b) return fail(b.error());
         r.approveNow = *b;
         return {};
       }},
      {"revoke_now",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("revoke_now", v);
         if (!b) return fail(b.error());
         r.revokeNow = *b;
         return {};
       }},
      {"force_inventory",
       [](const Json& v, ControlRequest& r) -> Status {
         auto b = boolean("force_inventory", v);
         if (!b) return fail(b.error());
         r.forceInventory = *b;
         return {};
       }},
  };
  return table;
}

// Has to cover each key whose setter writes to r.knobs. A key missed here would still be parsed,
// but knobsChanged would stay false for it. The prefix test takes in the five fail_ keys.
bool isKnobKey(const std::string& key) {
  return key.rfind("fail_", 0) == 0 || key == "delay_ms" || key == "stall" ||
         key == "bridge_status" || key == "bridge_delay_ms" || key == "bridge_stall" ||
         key == "bridge_big_line" || key == "bridge_invalid_utf8" || key == "bridge_body";
}

}  // namespace

// The keys come in table order, and the list is built once, on the first call.
const std::vector<std::string>& controlKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [key, setter] : setters()) out.push_back(key);
    return out;
  }();
  return keys;
}

Result<ControlRequest> parseControlRequest(std::string_view body, const Knobs& current) {
  try {
    // With exceptions switched off, a syntax error gives a discarded value, which the next line
    // tests. The catch below is for errors thrown by other calls to the library.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("body is not a JSON object");
    ControlRequest r;
    r.knobs = current;
    // The library keeps object keys sorted, so setters run, and `applied` is filled, in that order
    // and not as written: {"stall":true,"delay_ms":5} gives delay_ms, then stall. If a key is
    // repeated in the body, its last value counts.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const Setter* setter = nullptr;
      for (const auto& [key, s] : setters()) {
        if (key == it.key()) setter = &s;
      }
      if (setter == nullptr) return fail("unknown key \"" + it.key() + "\"");
      if (auto st = (*setter)(it.value(), r); !st) return fail(st.error());
      // A fail_ key sets both flags, another knob key just this one, and a key such as bridge_down
      // neither.
      if (isKnobKey(it.key())) r.knobsChanged = true;
      if (it.key().rfind("fail_", 0) == 0) r.failureChanged = true;
      r.applied.push_back(it.key());
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace quorvel::devpeer
