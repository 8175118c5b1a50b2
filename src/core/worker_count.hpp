// Worker-count resolution: the VELMORA_WORKERS parser and the processor
// formula, as pure functions (resolve_worker_count in runtime.hpp reads the
// environment and the processor count and applies them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct WorkerCountSetting {
  // The accepted count (0 included, which means "automatic"); nothing when
  // the value was rejected or is not valid UTF-8.
  std::optional<std::uint64_t> workers;
  // The line to write to standard error (ending in a line feed), or empty.
  std::string warning;
};

// Interprets a VELMORA_WORKERS value given as raw bytes.
WorkerCountSetting parse_worker_count_setting(std::string_view raw);

// max(n, min(n, 28) + 4) with n = `processors`, or 4 when it is 0.
std::uint64_t default_worker_count_for(std::uint64_t processors) noexcept;

// `text` (valid UTF-8) as a double-quoted string: \" and \\, \0 \t \r \n, and
// \u{hex} for other control or non-printable characters.
std::string quote_for_display(std::string_view text);

}  // namespace velmora::core
