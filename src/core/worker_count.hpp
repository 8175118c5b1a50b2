// Counts in the environment (VELMORA_WORKERS, VELMORA_MAX_THREADS): one strict
// parser for both, and the processor formula for the worker count, as pure
// functions (resolve_worker_count in runtime.hpp and resolve_thread_cap in
// blocking.hpp read the environment and apply them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct CountSetting {
  // The accepted count (0 included, which means "the default"); nothing when
  // the value was rejected or is not valid UTF-8.
  std::optional<std::uint64_t> count;
  // The line to write to standard error (ending in a line feed), or empty.
  std::string warning;
};

// Interprets the value of the count setting `variable`, given as raw bytes:
// ASCII digits with an optional leading '+', white space around them trimmed.
// A count above `limit` is rejected with a warning that names the limit; a
// warning ends with "(using `fallback`)".
CountSetting parse_count_setting(std::string_view variable, std::string_view raw, std::uint64_t limit,
                                 std::string_view fallback);

inline constexpr std::string_view kWorkersVariable = "VELMORA_WORKERS";
inline constexpr std::string_view kThreadCapVariable = "VELMORA_MAX_THREADS";

// max(n, min(n, 28) + 4) with n = `processors`, or 4 when it is 0.
std::uint64_t default_worker_count_for(std::uint64_t processors) noexcept;

// The most workers a pool may have: 1024, or the processor formula where that
// is larger. Each worker is an operating-system thread with its own stack and
// a registry slot that idle workers scan when they look for work; far beyond
// the processor count more threads only add contention, and a count like
// 2**40 is a mistake best refused before any thread starts.
inline constexpr std::uint64_t kWorkerCountBound = 1024;
std::uint64_t max_worker_count_for(std::uint64_t processors) noexcept;
std::uint64_t max_worker_count() noexcept;  // for this machine's processor count

// `text` (valid UTF-8) as a double-quoted string: \" and \\, \0 \t \r \n, and
// \u{hex} for other control or non-printable characters.
std::string quote_for_display(std::string_view text);

}  // namespace velmora::core
