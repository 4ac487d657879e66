/*
 * Decodes percent escapes into raw bytes, and turns arbitrary bytes into valid UTF-8 by
 * substituting U+FFFD for each ill-formed sequence.
 */
#include "context/text_util.hpp"

namespace corlune::context {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so "%4" at the end and "%zz" are copied unchanged, while
    // "%41" becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // The lead byte picks the sequence length, and lo/hi narrow the first continuation byte so
    // that overlong forms, surrogates and code points above U+10FFFF are rejected. 0xC0, 0xC1,
    // 0xF5 to 0xFF and stray continuation bytes never start a sequence.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char l = k == 0 ? lo : 0x80;
      unsigned char h = k == 0 ? hi : 0xBF;
      if (j >= s.size() || static_cast<unsigned char>(s[j]) < l ||
          static_cast<unsigned char>(s[j]) > h) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(s.substr(i, j - i));
    } else {
      // The maximal valid prefix becomes one replacement character.
      out += kReplacement;
    }
    // i jumps to the byte that failed, which is examined again, so "\xE2\x82A" becomes one U+FFFD
    // followed by 'A'.
    i = j;
  }
  return out;
}

}  // namespace corlune::context
