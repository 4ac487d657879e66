#include "shell/gtk/page_call.hpp"

#include <utility>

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

}  // namespace corlune::shell
