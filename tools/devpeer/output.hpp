// The peer's own event lines on standard output: "[devpeer] ...", one line per event,
// flushed at once so that scripts can follow them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvel::devpeer {

// Writes "[devpeer] " + line + "\n" in one piece; safe from any thread.
void say(std::string_view line);

// At most the first 6 characters followed by "…", never the whole text: for tokens
// and shared secrets.
std::string abbreviate(std::string_view secret);

// `text` on one line: control bytes become \xNN; beyond `maxBytes` the rest is
// replaced by "…(+N bytes)".
std::string printable(std::string_view text, size_t maxBytes = 400);

// The message of an exception caught by a server's last-resort handler.
std::string exceptionText(const std::exception_ptr& error);

}  // namespace quorvel::devpeer
