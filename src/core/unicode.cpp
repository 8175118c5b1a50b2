/*
 * Converts between UTF-8 and code points and classifies single code points, sharing no state but a
 * constant table. Decoding is all or nothing: the first malformed sequence discards what was
 * decoded before it. Encoding does not validate, so it reverses decoding only for values the
 * decoder accepts.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace velmora::core::unicode {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Must stay sorted and free of overlaps, because is_printable binary-searches it by `last`; both
// ends are inclusive.
constexpr Range kNonPrintable[] = {
#include "core/unicode_nonprintable.inc"
};

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    char32_t c;
    char32_t minimum;
    if (lead < 0x80) {
      length = 1, c = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // The subtraction cannot wrap, as i < bytes.size(); a truncated sequence ends here, before the
    // loop below reads past the input.
    if (bytes.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Well-formed bit patterns can still carry bad values: C0 80 gives 0, below the two-byte
    // minimum 0x80, and F4 90 80 80 gives 0x110000.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // 0xE9 becomes C3 A9: its upper bits (3) go into the lead byte, its low six (0x29) into the
    // next.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_printable(char32_t c) noexcept {
  // The first range whose last code point is not below c.
  const Range* it = std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                                     [](const Range& r, char32_t v) { return r.last < v; });
  // Past the last range, or in the gap before the one found, c lies in no range.
  return it == std::end(kNonPrintable) || c < it->first;
}

}  // namespace velmora::core::unicode
