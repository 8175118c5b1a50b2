// The few Unicode facts the worker-count parser needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core::unicode {

// Strict UTF-8 decoding: overlong forms, surrogates and values above
// U+10FFFF are invalid.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
// The White_Space property.
bool is_white_space(char32_t c) noexcept;
// False for control, format, surrogate, private-use and unassigned code
// points and for separators other than the space character.
bool is_printable(char32_t c) noexcept;

}  // namespace velmora::core::unicode
