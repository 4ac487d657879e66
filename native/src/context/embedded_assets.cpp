/*
 * Serves a compiled-in table of Brotli-compressed files and the policy hash sources attached to
 * them. Lookups scan the table linearly by exact key, and reading a file decompresses its stream
 * afresh each time. EmbeddedAssetSource holds the table by value and forwards each AssetSource
 * call to these free functions. to_asset_key produces the key form those lookups expect.
 */
#include "context/embedded_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace corlune::context {

// Comparison is by position, so the same entries in another order compare unequal. Keys and bytes
// are compared, not span addresses.
bool EmbeddedAssetTable::operator==(const EmbeddedAssetTable& o) const {
  auto same_bytes = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (files.size() != o.files.size() || page_hashes.size() != o.page_hashes.size()) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].key != o.files[i].key || !same_bytes(files[i].brotli, o.files[i].brotli))
      return false;
  }
  if (!std::equal(common_hashes.begin(), common_hashes.end(), o.common_hashes.begin(),
                  o.common_hashes.end()))
    return false;
  for (std::size_t i = 0; i < page_hashes.size(); ++i) {
    if (page_hashes[i].key != o.page_hashes[i].key ||
        !std::equal(page_hashes[i].sources.begin(), page_hashes[i].sources.end(),
                    o.page_hashes[i].sources.begin(), o.page_hashes[i].sources.end()))
      return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Output starts at four times the input size and never below 256 bytes. A 100-byte stream starts
  // with 400 and doubles to 800, 1600 and so on each time the decoder asks for more room.
  out.resize(std::max<std::size_t>(stream.size() * 4, 256));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  BrotliDecoderResult result;
  while (true) {
    std::size_t avail_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // produced is recomputed from the room left, so after each growth decoding resumes right after
    // the bytes already written.
    produced = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  // All input is given at once, so a result that asks for more input means the stream is
  // truncated.
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early, fails, or has bytes after its end is malformed.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  // Drops the unused room left over from doubling.
  out.resize(produced);
  return out;
}

// A linear scan; when keys repeat, the first stored entry wins.
const AssetEntry* find_asset(const EmbeddedAssetTable& table, std::string_view key) {
  for (const AssetEntry& e : table.files) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> read_embedded_asset(const EmbeddedAssetTable& table,
                                                             std::string_view key) {
  const AssetEntry* e = find_asset(table, key);
  if (!e) return std::nullopt;
  return brotli_decode(e->brotli);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets(
    const EmbeddedAssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table.files.size());
  for (const AssetEntry& e : table.files) out.emplace_back(e.key, e.brotli);
  return out;
}

std::vector<PolicyHashSource> policy_hash_sources(const EmbeddedAssetTable& table,
                                                  std::string_view key) {
  // Every page entry whose key equals key is appended after all common sources, so repeated
  // entries for one page all contribute.
  std::vector<PolicyHashSource> out(table.common_hashes.begin(), table.common_hashes.end());
  for (const PageHashes& page : table.page_hashes) {
    if (page.key == key) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

std::string to_asset_key(std::string_view path) {
  // Never normalised: the key only ever indexes the compiled table, never
  // the file system.
  if (!path.empty() && path.front() == '/') return std::string(path);
  // "a/b" gives "/a/b", "/a" stays "/a", "" gives "/", and "../x" gives "/../x".
  std::string key = "/";
  key += path;
  return key;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetSource::read_embedded_asset(
    std::string_view key) const {
  return context::read_embedded_asset(table_, key);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
EmbeddedAssetSource::list_embedded_assets() const {
  return context::list_embedded_assets(table_);
}

std::vector<PolicyHashSource> EmbeddedAssetSource::policy_hash_sources(std::string_view key) const {
  return context::policy_hash_sources(table_, key);
}

}  // namespace corlune::context
