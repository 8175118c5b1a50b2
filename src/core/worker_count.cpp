/*
 * Turns a count given as text into a number or a one-line warning, and picks the worker count from
 * a request, the environment or the processor count. The raw bytes are decoded, trimmed, stripped
 * of one sign and parsed; a failure yields a warning that quotes the raw value, which
 * resolve_worker_count prints before falling back to the processor formula. The functions share no
 * mutable state.
 */
#include "core/worker_count.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/runtime.hpp"
#include "core/unicode.hpp"

namespace velmora::core {
namespace {

// ASCII digits only, as an unsigned 64-bit value; nothing on any other
// character, on an empty text or on overflow.
std::optional<std::uint64_t> parse_decimal(std::u32string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : digits) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the
    // quotient by one and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The result is a view into the caller's characters, so their storage must outlive it.
std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && unicode::is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && unicode::is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

void append_hex_escape(std::string& out, char32_t c) {
  // Room for the longest case: three characters of prefix, eight hex digits, the closing brace and
  // the terminating null make 13.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

std::string quote_for_display(std::string_view text) {
  std::string out = "\"";
  // Text that does not decode comes out as an empty pair of quotes.
  for (char32_t c : unicode::decode_utf8(text).value_or(std::u32string{})) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (unicode::is_printable(c)) {
          unicode::append_utf8(out, c);
        } else {
          append_hex_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
}

CountSetting parse_count_setting(std::string_view variable, std::string_view raw, std::uint64_t limit,
                                 std::string_view fallback) {
  const std::optional<std::u32string> decoded = unicode::decode_utf8(raw);
  if (!decoded) return {};  // not valid Unicode: the default, silently
  std::u32string_view text = trim_white_space(*decoded);
  std::optional<std::uint64_t> value;
  if (text != U"+" && text != U"-") {
    // Only one sign is dropped, after trimming, so "++5" and "+ 5" still fail in parse_decimal.
    if (!text.empty() && text.front() == U'+') text.remove_prefix(1);
    value = parse_decimal(text);
  }
  if (!value) {
    return {std::nullopt, "velmora: ignoring " + std::string(variable) + "=" + quote_for_display(raw) +
                              "; expected a positive integer (using " + std::string(fallback) + ")\n"};
  }
  // The limit itself is accepted, and so is 0, which the caller must treat as "use the default".
  if (*value > limit) {
    return {std::nullopt, "velmora: ignoring " + std::string(variable) + "=" + quote_for_display(raw) +
                              "; expected a positive integer of at most " + std::to_string(limit) + " (using " +
                              std::string(fallback) + ")\n"};
  }
  return {value, {}};
}

std::uint64_t default_worker_count_for(std::uint64_t processors) noexcept {
  const std::uint64_t n = processors == 0 ? 4 : processors;
  // Adds 4 up to 28 processors, then holds at 32 until n overtakes it: 8 gives 12, 30 gives 32, 64
  // gives 64.
  return std::max(n, std::min<std::uint64_t>(n, 28) + 4);
}

std::uint64_t max_worker_count_for(std::uint64_t processors) noexcept {
  // Taking the larger value keeps the default count within the limit on any machine.
  return std::max(kWorkerCountBound, default_worker_count_for(processors));
}

std::uint64_t max_worker_count() noexcept { return max_worker_count_for(std::thread::hardware_concurrency()); }

std::uint64_t default_worker_count() noexcept {
  return default_worker_count_for(std::thread::hardware_concurrency());
}

std::uint64_t resolve_worker_count(std::uint64_t requested) {
  // A nonzero request wins before the environment is read.
  if (requested != 0) return requested;
  // data() can serve as a C string here because the view covers a whole string literal.
  const char* raw = std::getenv(kWorkersVariable.data());
  if (raw == nullptr) return default_worker_count();
  const CountSetting setting = parse_count_setting(kWorkersVariable, raw, max_worker_count(), "the default worker count");
  if (!setting.warning.empty()) std::fputs(setting.warning.c_str(), stderr);
  // An explicit 0, a rejected value and invalid UTF-8 all fall through to the default.
  if (setting.count && *setting.count != 0) return *setting.count;
  return default_worker_count();
}

}  // namespace velmora::core
