/*
 * Checks event names and keeps EventRegistry's flat list of subscriptions. listen appends with a
 * counter id, unlisten and clear_webview remove entries, and delivery_scripts turns the matching
 * subscriptions into one JavaScript snippet per webview, with one dispatch call per subscription.
 */
#include "shell/core/events.hpp"

#include <algorithm>

namespace corlune::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Checked byte by byte, so any non-ASCII byte fails: "user:login" passes, while "user login" and
  // "" fail.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventRegistry::listen(std::string webview_label, std::string event,
                                    std::int64_t handler) {
  // Ids start at 1 and are shared across all webviews and events, so one id is never handed out
  // twice.
  std::uint64_t id = next_id_++;
  subs_.push_back({std::move(webview_label), std::move(event), handler, id});
  return id;
}

bool EventRegistry::unlisten(std::string_view webview_label, std::string_view event,
                             std::uint64_t id) {
  auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Subscription& s) {
    // All three fields must match, so a webview cannot end another webview's subscription by
    // knowing its id.
    return s.id == id && s.event == event && s.webview_label == webview_label;
  });
  if (it == subs_.end()) return false;
  subs_.erase(it);
  return true;
}

void EventRegistry::clear_webview(std::string_view webview_label) {
  std::erase_if(subs_, [&](const Subscription& s) { return s.webview_label == webview_label; });
}

std::vector<std::pair<std::string, std::string>> EventRegistry::delivery_scripts(
    std::string_view webview_label, std::string_view event, const Json& payload) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : subs_) {
    if (s.event != event) continue;
    if (!webview_label.empty() && s.webview_label != webview_label) continue;
    Json e = Json::object();
    e["event"] = s.event;
    e["id"] = s.id;
    e["payload"] = payload;
    // ASCII-only JSON is a valid JS expression whatever the payload holds.
    std::string call = "d(" + std::to_string(s.handler) + "," +
                       e.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
    // Groups calls by label in order of first appearance: subscriptions from webviews A, B, A give
    // two scripts, and A's script holds two calls.
    auto slot = std::find_if(out.begin(), out.end(),
                             [&](const auto& p) { return p.first == s.webview_label; });
    if (slot == out.end()) {
      out.emplace_back(s.webview_label, call);
    } else {
      slot->second += call;
    }
  }
  for (auto& [label, body] : out) {
    // The wrapper returns quietly when the page has no dispatchEvent function.
    body =
        "(function(){var i=window.__SHELL_INTERNALS__;if(!i||typeof i.dispatchEvent!=='function')"
        "return;var d=i.dispatchEvent;" +
        body + "})();";
  }
  return out;
}

}  // namespace corlune::shell
