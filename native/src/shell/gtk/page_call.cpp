// The page-call channel: reading a page call's message from the relay,
// handing the call on, and answering the page once.
#include "shell/gtk/page_call.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/api/call.hpp"

namespace corlune::shell {
namespace {

struct UnrefDeleter {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using ValueRef = std::unique_ptr<JSCValue, UnrefDeleter>;

}  // namespace

GText read_page_call_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return nullptr;
  // The engine keeps a string's length; reading it reads no text.
  ValueRef length(jsc_value_object_get_property(value, "length"));
  if (jsc_value_to_double(length.get()) > kMaxPageCallHeadLength) {
    // A long message must end its head within the bound: look for the
    // newline in its first kMaxPageCallHeadLength + 1 code units only.
    ValueRef start(jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                  kMaxPageCallHeadLength + 1, G_TYPE_NONE));
    ValueRef cut(
        jsc_value_object_invoke_method(start.get(), "indexOf", G_TYPE_STRING, "\n", G_TYPE_NONE));
    if (!jsc_value_is_number(cut.get()) || jsc_value_to_double(cut.get()) < 0) return nullptr;
  }
  return GText(jsc_value_to_string(value));
}

ReplySlot::ReplySlot(Post post, WebKitScriptMessageReply* reply, JSCContext* context)
    : post_(std::move(post)), reply_(reply), context_(context) {}

ReplySlot::~ReplySlot() {
  // Answered, the answer's own work releases the engine objects. The last
  // holder may be a worker: they are released on the main thread.
  if (answered_.load()) return;
  WebKitScriptMessageReply* r = reply_;
  JSCContext* c = context_;
  if (!r && !c) return;
  (void)post_([r, c] {
    if (r) webkit_script_message_reply_unref(r);
    if (c) g_object_unref(c);
  });
}

bool ReplySlot::answer(std::string text) {
  if (answered_.exchange(true)) return false;
  WebKitScriptMessageReply* r = reply_;
  JSCContext* c = context_;
  // Dropped once the loop has ended: the page is being taken down and the
  // engine must not be touched from this thread.
  (void)post_([r, c, text = std::move(text)] {
    if (r && c) {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
    }
    if (r) webkit_script_message_reply_unref(r);
    if (c) g_object_unref(c);
  });
  return true;
}

bool receive_page_call(JSCValue* value, WebKitScriptMessageReply* reply,
                       const std::string& webview_label, ReplySlot::Post post,
                       const std::function<void(context::IncomingCall)>& deliver) {
  // The relay's head in JSON ({cmd, key, origin}); after a newline, the
  // arguments' JSON text (small ones always, large ones once the shell has
  // asked for them), left in place for the gate to read only once it has
  // admitted the call. A message that is no string, or whose head is longer
  // than any the relay sends, is dropped unread.
  GText raw = read_page_call_text(value);
  if (!raw) return false;
  const std::string_view text(raw.get());
  const std::size_t cut = text.find('\n');
  nlohmann::json head = nlohmann::json::parse(text.substr(0, cut), nullptr, false);
  if (!head.is_object()) return false;
  auto cmd = head.find("cmd");
  auto key = head.find("key");
  auto origin = head.find("origin");
  if (cmd == head.end() || !cmd->is_string() || key == head.end() || !key->is_string() ||
      origin == head.end() || !origin->is_string()) {
    return false;
  }
  std::optional<std::string_view> args_json;
  if (cut != std::string_view::npos) args_json = text.substr(cut + 1);

  // One reply for the call, whoever answers it: the resolver, or the request
  // for held-back arguments. The relay reads the envelope {ok, value} /
  // {ok:false, error}, or {send:true}.
  auto slot = std::make_shared<ReplySlot>(
      std::move(post), webkit_script_message_reply_ref(reply),
      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  context::CallResolver resolver(
      [slot](Json result) {
        Json envelope = Json::object();
        envelope["ok"] = true;
        envelope["value"] = std::move(result);
        slot->answer(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
      },
      [slot](std::string error) {
        Json envelope = Json::object();
        envelope["ok"] = false;
        envelope["error"] = std::move(error);
        slot->answer(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
      });
  // The admitted call came without its arguments: the relay sends it again
  // with them.
  auto request_args = [slot] { slot->answer(R"({"send":true})"); };

  deliver(context::IncomingCall{cmd->get<std::string>(), webview_label, origin->get<std::string>(),
                                key->get<std::string>(), std::move(args_json),
                                std::move(request_args), std::move(resolver)});
  return true;
}

}  // namespace corlune::shell
