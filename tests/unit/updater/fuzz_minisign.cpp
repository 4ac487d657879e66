// libFuzzer target: the minisign key and signature readers and the whole
// verification never crash on any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/facilities/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlune::shell::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_public_key(text);
  (void)decode_signature(text);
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
  (void)decode_signature(b64);
  (void)verify_package("data", b64, b64, "0.5.0");
  return 0;
}
