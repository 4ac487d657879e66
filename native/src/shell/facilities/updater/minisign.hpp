#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/facilities/updater/error.hpp"

namespace corlune::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Decode the Base64 texts as they come from the settings and the manifest.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_signature(std::string_view base64_text);

// The whole test in order: key, signature, key id, signature over the data,
// global signature, signed version. `data` is the package's bytes.
Status verify_package(std::string_view data, std::string_view signature_b64,
                      std::string_view pubkey_b64, std::string_view announced_version);

// The same over a file, read once.
Status verify_package_file(const std::filesystem::path& file, std::string_view signature_b64,
                           std::string_view pubkey_b64, std::string_view announced_version);

// The same test fed with the package piece by piece as it arrives, so that
// it ends with the last piece; same steps, same texts. Only a prehashed
// signature can be tested so (it covers BLAKE2b-512 of the package, hashed
// piece by piece); a legacy one covers the bytes themselves and is left to
// verify_package_file.
class StreamingVerifier {
 public:
  // Reads the key and the signature and matches their key identifiers.
  static Result<StreamingVerifier> start(std::string_view signature_b64,
                                         std::string_view pubkey_b64,
                                         std::string_view announced_version);
  StreamingVerifier(StreamingVerifier&&) noexcept;
  StreamingVerifier& operator=(StreamingVerifier&&) noexcept;
  ~StreamingVerifier();

  bool prehashed() const;
  // The package's next bytes, in order.
  void update(std::string_view piece);
  // The verdict on every byte given. Given once: a second call, or a call
  // on a legacy signature, fails as a signature that does not verify.
  Status finish();

 private:
  struct State;
  explicit StreamingVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Strict standard Base64 with padding; on failure, the decoder's text.
Result<std::string> decode_base64(std::string_view text);

bool is_utf8(std::string_view text);

}  // namespace corlune::shell::updater
