// libFuzzer target: the minisign key and signature readers and the whole
// verification never crash on any text, and their error texts stay short
// whatever the input quotes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/facilities/updater/minisign.hpp"

namespace {
// 2,048 quoted characters of at most 4 bytes each, and the text around them.
constexpr std::size_t kLongestErrorText = 4 * 2048 + 1024;

template <class R>
void check_short(const R& r) {
  if (!r && r.error().display_text().size() > kLongestErrorText) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlune::shell::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_short(decode_public_key(text));
  check_short(decode_signature(text));
  // Raw file texts too, so the line and inner Base64 readers are reached.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < size; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    if (i + 2 < size) v |= data[i + 2];
    b64 += kAlphabet[v >> 18];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  check_short(decode_signature(b64));
  check_short(verify_package("data", b64, b64, "0.5.0"));
  return 0;
}
