/*
 * Turns command-line arguments into an Options value and produces the usage text. One table drives
 * both: a row holds an option's name, value placeholder, help and a setter. parseOptions() splits
 * an argument into name and value, looks up the row and calls its setter, which checks numeric
 * values before storing them. usageText() walks the same rows and then appends the control API
 * keys from controlKeys(). The first error ends parsing and is returned as a message.
 */
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "control.hpp"

namespace quorvel::devpeer {
namespace {

// Accepts the whole text or nothing: "12x" leaves end at the x and fails. The empty text needs its
// own test, because there strtoll stops at the terminator just as it does after a good number.
// errno is cleared first since strtoll sets it on overflow but does not reset it on success.
Result<int64_t> parseInteger(const std::string& name, const std::string& text, int64_t lo,
                             int64_t hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || v < lo || v > hi) {
    return fail("--" + name + ": expected an integer from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got \"" + text + "\"");
  }
  return static_cast<int64_t>(v);
}

Result<double> parseNumber(const std::string& name, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", which isfinite() turns away; a value too large for a
  // double is caught by errno.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v)) {
    return fail("--" + name + ": expected a number, got \"" + text + "\"");
  }
  return v;
}

// One row of the option table. The name is stored without its dashes, and arg decides both whether
// parseOptions() expects a value and whether usageText() prints a placeholder.
struct Flag {
  const char* name;
  const char* arg;  // nullptr: a switch without value
  const char* help;
  std::function<Status(Options&, const std::string&)> set;
};

// Builds a setter that range-checks and then writes one member. The name is captured as a bare
// pointer, so it has to outlive the table; string literals do. The cast to T loses nothing as long
// as the bounds given in the table fit the member's type, so check them when adding a row.
template <typename T>
std::function<Status(Options&, const std::string&)> integer(T Options::*field, int64_t lo,
                                                            int64_t hi, const char* name) {
  return [=](Options& o, const std::string& v) -> Status {
    auto n = parseInteger(name, v, lo, hi);
    if (!n) return fail(n.error());
    o.*field = static_cast<T>(*n);
    return {};
  };
}

std::function<Status(Options&, const std::string&)> number(double Options::*field, const char* name,
                                                           bool allowNegative) {
  return [=](Options& o, const std::string& v) -> Status {
    auto n = parseNumber(name, v);
    if (!n) return fail(n.error());
    // Options whose negative default means "never" or "no limit" can refuse negatives here, so
    // that for them the default is reached by leaving the option out. approve-after allows them
    // because its default is 5.
    if (*n < 0 && !allowNegative) return fail("--" + std::string(name) + ": must not be negative");
    o.*field = *n;
    return {};
  };
}

// Stores the value as given, without any check; an empty string is accepted.
std::function<Status(Options&, const std::string&)> text(std::string Options::*field) {
  return [=](Options& o, const std::string& v) -> Status {
    o.*field = v;
    return {};
  };
}

// A switch can only turn its member on, so the members used with it must default to false. The
// value argument is ignored.
std::function<Status(Options&, const std::string&)> flag(bool Options::*field) {
  return [=](Options& o, const std::string&) -> Status {
    o.*field = true;
    return {};
  };
}

constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();

// The table is built on the first call and lives until exit, which keeps the pointers handed out
// by findFlag() valid. Row order is the order in the usage text. Numeric rows give their name
// twice, the second time for error messages, so both must be changed together.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"bridge-port", "PORT", "bridge (netwatch report) port, 0 = ephemeral [0]",
       integer(&Options::bridgePort, 0, 65535, "bridge-port")},
      {"service-port", "PORT", "service (webhooks, control API) port, 0 = ephemeral [0]",
       integer(&Options::servicePort, 0, 65535, "service-port")},
      {"port-file", "PATH", "write \"bridge=PORT\\nservice=PORT\\n\" here once listening",
       text(&Options::portFile)},
      {"stats-file", "PATH", "write the stats JSON here every second and at exit",
       text(&Options::statsFile)},
      {"exit-after", "SECONDS", "stop by itself after this long [run until SIGINT/SIGTERM]",
       number(&Options::exitAfter, "exit-after", false)},
      {"quiet", nullptr, "print no per-row, per-content-line or per-poll lines",
       flag(&Options::quiet)},
      {"rncp-ini", "PATH", "write a sample RNCP INI file here at start", text(&Options::rncpIni)},
      {"lines-per-second", "N", "new netwatch lines per second, fractions allowed [1]",
       number(&Options::linesPerSecond, "lines-per-second", false)},
      {"report-lines", "N", "the report keeps the last N lines [200]",
       integer(&Options::reportLines, 1, 1000000, "report-lines")},
      {"initial-lines", "N", "lines already published at start [5]",
       integer(&Options::initialLines, 0, 1000000, "initial-lines")},
      {"repeat-percent", "P", "share of new lines that repeat an earlier line verbatim [0]",
       integer(&Options::repeatPercent, 0, 100, "repeat-percent")},
      {"crlf-percent", "P", "share of lines that end with CR LF instead of LF [20]",
       integer(&Options::crlfPercent, 0, 100, "crlf-percent")},
      {"seed", "N", "seed of the line generator [1]",
       integer(&Options::seed, 0, std::numeric_limits<int64_t>::max(), "seed")},
      {"approve-after", "SECONDS",
       "approve a token this long after its first enrollment;\n"
       "0 = at first enrollment, negative = never [5]",
       number(&Options::approveAfter, "approve-after", true)},
      {"revoke-after", "SECONDS", "revoke a device this long after its approval [never]",
       number(&Options::revokeAfter, "revoke-after", false)},
      {"force-inventory", nullptr, "ask for a fresh inventory once, in the next enrollment answer",
       flag(&Options::forceInventory)},
      {"device-id", "ID", "device id issued to every token [generated per token]",
       text(&Options::deviceId)},
      {"secret", "TEXT", "shared secret issued on approval [random 32-byte hex per token]",
       text(&Options::secret)},
      {"preapprove", nullptr,
       "--device-id/--secret are approved from the start\n"
       "(for a daemon with a configured shared secret)",
       flag(&Options::preapprove)},
      {"max-skew", "SECONDS", "refuse signed requests whose time stamp is further off [300]",
       integer(&Options::maxSkewSeconds, 0, kMaxInt, "max-skew")},
      {"fail-status", "CODE", "answer matching requests with this status instead [off]",
       integer(&Options::failStatus, 100, 599, "fail-status")},
      {"fail-path", "PREFIX",
       "path prefix --fail-status applies to; \"/report\" hits the bridge\n"
       "[/webhook/]",
       text(&Options::failPath)},
      {"fail-count", "N", "fail only the first N matching requests [all]",
       integer(&Options::failCount, 0, std::numeric_limits<int64_t>::max(), "fail-count")},
      {"fail-every", "N", "fail every Nth matching request (--fail-count caps the failures)",
       integer(&Options::failEvery, 1, std::numeric_limits<int64_t>::max(), "fail-every")},
      {"fail-body", "TEXT", "body of injected failures [a JSON error fitting the status]",
       text(&Options::failBody)},
      {"delay-ms", "N", "delay every webhook answer of the service by N ms [0]",
       integer(&Options::delayMs, 0, 3600000, "delay-ms")},
      {"stall", nullptr, "accept webhook requests and never answer them", flag(&Options::stall)},
  };
  return table;
}

// Needs an exact, case-sensitive match; abbreviated names are not recognized and give nullptr.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : flags()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

// Arguments are handled from left to right, so a repeated option overwrites its earlier value, and
// an error before a help flag is reported instead of the help.
Result<Options> parseOptions(const std::vector<std::string>& args, bool& help) {
  Options opts;
  help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      help = true;
      // Settings read so far are dropped; the caller has to look at help before using the result.
      return Options{};
    }
    if (arg.rfind("--", 0) != 0) return fail("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits, so "--secret=a=b" yields the value "a=b". hasValue is
    // kept apart from the value so that "--fail-body=" counts as an explicit empty value and does
    // not swallow the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = findFlag(name);
    if (f == nullptr) return fail("unknown option --" + name);
    if (f->arg == nullptr) {
      if (hasValue) return fail("--" + name + " takes no value");
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
      // The next argument is taken whatever it looks like, which is what lets "--approve-after -1"
      // work. Advancing i keeps it from being parsed as an option itself.
      value = args[++i];
    }
    if (auto st = f->set(opts, value); !st) return fail(st.error());
  }
  // Checked after the loop so that the three options may come in any order.
  if (opts.preapprove && (opts.deviceId.empty() || opts.secret.empty())) {
    return fail("--preapprove needs --device-id and --secret");
  }
  return opts;
}

std::string usageText() {
  std::string out =
      "usage: quorvel-devpeer [options]\n"
      "Plays the bridge (netwatch report, RNCP INI) and the service (enrollment, webhooks)\n"
      "on 127.0.0.1 for quorvel-cbridge. SIGINT/SIGTERM stop it.\n"
      "\n"
      "options (--name VALUE or --name=VALUE):\n";
  for (const Flag& f : flags()) {
    std::string head = std::string("  --") + f.name;
    if (f.arg != nullptr) head += std::string(" ") + f.arg;
    // Help text starts at column 28. "  --seed N" has 10 characters and gets 18 spaces; a head of
    // 28 or more would leave no gap, so its help moves to the next line.
    if (head.size() < 28)
      head.resize(28, ' ');
    else
      head += "\n" + std::string(28, ' ');
    std::string help = f.help;
    // Indents the continuation lines of a help text. After the insertion the next line's text
    // begins at nl + 29, one newline plus 28 spaces further on, so the search resumes there.
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 29)) {
      help.insert(nl + 1, std::string(28, ' '));
    }
    out += head + help + "\n";
  }
  out += "  -h, --help                print this help\n";
  out +=
      "\n"
      "control API on the service port:\n"
      "  POST /devpeer/control   JSON object of changes, e.g. "
      "{\"fail_status\":500,\"stall\":false};\n"
      "                          keys:";
  // Starting beyond the limit of 96 forces a line break before the first key.
  size_t column = 100;
  for (const std::string& key : controlKeys()) {
    // The 1 is the space before the key: at column 84 an 11-character key ends exactly at 96 and
    // stays, while at column 85 it wraps.
    if (column + key.size() + 1 > 96) {
      out += "\n                           ";
      column = 27;
    }
    out += " " + key;
    column += key.size() + 1;
  }
  out +=
      "\n"
      "  GET /devpeer/control    the current settings\n"
      "  GET /devpeer/stats      counters (also --stats-file)\n"
      "  GET /devpeer/rows       distinct last-heard rows received, in order\n"
      "  GET /devpeer/last/{enroll,inventory,lastheard}  the last body received (inflated)\n";
  return out;
}

}  // namespace quorvel::devpeer
