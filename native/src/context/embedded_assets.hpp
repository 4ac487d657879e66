#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlune::context {

enum class HashKind { Script, Style };

// One source expression for the page security policy, e.g. 'sha256-...'.
struct PolicyHashSource {
  HashKind kind = HashKind::Script;
  std::string_view source;
  bool operator==(const PolicyHashSource& o) const {
    return kind == o.kind && source == o.source;
  }
};

// One stored file: its asset key and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHashSource> sources;
};

// The wrapper page's files as compiled-in data. The record only refers to
// constant data and owns nothing.
struct EmbeddedAssetTable {
  std::span<const AssetEntry> files;  // stored order
  std::span<const PolicyHashSource> common_hashes;
  std::span<const PageHashes> page_hashes;

  bool operator==(const EmbeddedAssetTable& other) const;  // by content
};

// The table the build made from the wrapper page (generated code).
EmbeddedAssetTable make_embedded_asset_table();

// Decodes one whole Brotli stream. A malformed or truncated stream, or bytes
// after the stream's end, give nothing.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// Exact-key lookup; allocates nothing.
const AssetEntry* find_asset(const EmbeddedAssetTable& table, std::string_view key);

// The uncompressed bytes of the file under `key`, or nothing (absent key or
// a stream that does not decode). Decodes anew on every call.
std::optional<std::vector<std::uint8_t>> read_embedded_asset(const EmbeddedAssetTable& table,
                                                             std::string_view key);

// Every entry in stored order, with its stored (compressed) bytes.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets(
    const EmbeddedAssetTable& table);

// common_hashes in order, then the key's own page hashes when it has some.
std::vector<PolicyHashSource> policy_hash_sources(const EmbeddedAssetTable& table,
                                                  std::string_view key);

// "/" + path unless the path already begins with "/"; nothing else changes.
std::string to_asset_key(std::string_view path);

// The shell's interface to a provider of packaged files.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void prepare_assets() = 0;
  virtual std::optional<std::vector<std::uint8_t>> read_embedded_asset(std::string_view key) const = 0;
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
  list_embedded_assets() const = 0;
  virtual std::vector<PolicyHashSource> policy_hash_sources(std::string_view key) const = 0;
};

// The EmbeddedAssetTable behind the AssetSource interface.
class EmbeddedAssetSource final : public AssetSource {
 public:
  explicit EmbeddedAssetSource(EmbeddedAssetTable table) : table_(table) {}
  void prepare_assets() override {}
  std::optional<std::vector<std::uint8_t>> read_embedded_asset(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets()
      const override;
  std::vector<PolicyHashSource> policy_hash_sources(std::string_view key) const override;
  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

}  // namespace corlune::context
