/*
 * Formats the peer's event lines and writes them to standard output under one process-wide mutex,
 * with helpers that make tokens, foreign text and exceptions fit to print.
 */
#include "output.hpp"

#include <unistd.h>

#include <mutex>

#include "common/files.hpp"
#include "common/text.hpp"

namespace quorvel::devpeer {
namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void say(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 12);
  out += "[devpeer] ";
  out += line;
  out += '\n';
  // The line is assembled before locking, so the mutex is held just for the write.
  std::lock_guard<std::mutex> lock(outputMutex());
  (void)writeAll(STDOUT_FILENO, out);
}

std::string abbreviate(std::string_view secret) {
  // Short texts show half: "abcd" gives "ab", and a single character shows nothing of itself.
  size_t keep = secret.size() > 6 ? 6 : secret.size() / 2;
  return std::string(secret.substr(0, keep)) + "\u2026";
}

std::string printable(std::string_view text, size_t maxBytes) {
  std::string out;
  size_t shown = text.size() > maxBytes ? maxBytes : text.size();
  out.reserve(shown + 16);
  for (size_t i = 0; i < shown; ++i) {
    // Without the unsigned type, UTF-8 bytes from 0x80 up could be negative and be escaped as
    // control bytes.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHexLower(out, text.substr(i, 1));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < text.size()) out += "\u2026(+" + std::to_string(text.size() - shown) + " bytes)";
  return out;
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace quorvel::devpeer
