#pragma once
// The durable store: named key-value stores of JSON values, each kept as one
// JSON object in a file inside the application's data folder. Pages reach it
// as "plugin:store|<command>"; this class holds the stores and answers the
// commands, independent of any window toolkit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace corlune::shell::facilities {

using Json = nlohmann::ordered_json;

// What a store command settles its call with: a JSON value or an error text.
struct StoreReply {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when not ok

  static StoreReply resolve(Json v) { return {true, std::move(v), {}}; }
  static StoreReply reject(std::string e) { return {false, nullptr, std::move(e)}; }
};

class StoreRegistry {
 public:
  // How long after a change an auto-saving store writes itself, unless the
  // page asks for another delay.
  static constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

  // `data_dir` need not exist yet; it is made on the first save.
  explicit StoreRegistry(std::filesystem::path data_dir);
  // Writes whatever is still unsaved.
  ~StoreRegistry();

  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  // Runs one command (the bare name, e.g. "load") with its JSON arguments.
  // Empty when the command is not one the store knows.
  std::optional<StoreReply> handle(std::string_view command, const Json& args);

  // Writes every store with unsaved changes now; the shell calls this before
  // a restart and at exit. Returns false when any write failed (each failure
  // is reported on stderr).
  bool flush();

  // For the end of the process: stops auto-saving and flushes, so that no
  // write is still under way when the process exits or is replaced. Later
  // changes are kept in memory and written by flush() or the destructor.
  bool close();

 private:
  struct Store {
    std::string name;  // as the page gave it, for messages
    std::filesystem::path path;
    Json data = Json::object();
    std::optional<std::chrono::milliseconds> auto_save;
    bool dirty = false;
    std::uint64_t generation = 0;  // bumped by every change
    std::optional<std::chrono::steady_clock::time_point> save_due;
  };
  using Clock = std::chrono::steady_clock;

  StoreReply load(const Json& args);
  StoreReply get_store(const Json& args);
  StoreReply reload(Store& s);
  StoreReply save(Store& s);

  // Call with mutex_ held.
  void changed(Store& s);
  // Writes the store's current contents. Takes write_mutex_ then mutex_; call
  // with neither held.
  std::optional<std::string> write(Store& s);
  void auto_save_loop(std::stop_token stop);

  const std::filesystem::path data_dir_;
  std::mutex write_mutex_;  // orders file writes; always taken before mutex_
  std::mutex mutex_;        // guards the maps and every Store
  std::condition_variable_any wake_;
  std::map<std::uint32_t, std::unique_ptr<Store>> by_rid_;
  std::map<std::filesystem::path, std::uint32_t> rid_by_path_;
  std::uint32_t next_rid_ = 1;
  bool closed_ = false;
  std::jthread saver_;  // started with the first auto-saving change
};

}  // namespace corlune::shell::facilities
