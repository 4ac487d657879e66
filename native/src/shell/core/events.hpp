#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/api/call.hpp"

namespace corlune::shell {

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

// The event subscriptions of the documents, by webview. Main thread only.
// A document's subscriptions end when the webview commits a new document.
class EventRegistry {
 public:
  // Registers the page callback `handler` of the webview's current document
  // for `event`; gives the subscription's id.
  std::uint64_t listen(std::string webview_label, std::string event, std::int64_t handler);
  // Ends one subscription of that webview; false when there was none.
  bool unlisten(std::string_view webview_label, std::string_view event, std::uint64_t id);
  void clear_webview(std::string_view webview_label);
  std::size_t size() const { return subs_.size(); }

  // The script to run in each webview that has subscribers: one per webview,
  // in first-subscription order. `webview_label` empty: every webview.
  std::vector<std::pair<std::string, std::string>> delivery_scripts(
      std::string_view webview_label, std::string_view event, const Json& payload) const;

 private:
  struct Subscription {
    std::string webview_label;
    std::string event;
    std::int64_t handler;
    std::uint64_t id;
  };
  std::vector<Subscription> subs_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corlune::shell
