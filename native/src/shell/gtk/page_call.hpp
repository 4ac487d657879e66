// The page-call channel: how a page's call arrives from the bridge relay, is
// read and handed on, and how the page gets its answer.
#pragma once

#include <webkit/webkit.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "context/access_gate.hpp"

namespace corlune::shell {

// The longest head a page call's message may have: the text before its first
// newline, in UTF-16 code units. The relay's heads are far shorter (a command
// name of at most 256 characters, the key and the origin, in JSON).
inline constexpr int kMaxPageCallHeadLength = 8192;

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// The text of a page call's message as UTF-8, or nothing when the message is
// not a string or its head is longer than kMaxPageCallHeadLength. A longer
// head is neither copied nor parsed: only the engine's own string functions
// look at it, and at no more than the bound.
GText read_page_call_text(JSCValue* value);

// The reply to one page call. It holds a reference to the engine's reply and
// to the message's context, answers the page at most once and releases both
// on the main thread. `post` runs work on the main thread and answers false,
// dropping it, once the loop has ended (the engine objects then go with the
// process).
class ReplySlot {
 public:
  using Post = std::function<bool(std::function<void()>)>;
  ReplySlot(Post post, WebKitScriptMessageReply* reply, JSCContext* context);
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  // Unanswered, the page's call stays pending.
  ~ReplySlot();

  // Hands `text` to the page on the main thread. Only the first answer is
  // given; any later one does nothing and returns false. From any thread.
  bool answer(std::string text);

 private:
  Post post_;
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Reads the relay's message of one page call from the webview `webview_label`
// and hands the call to `deliver`, with the means to answer it through one
// ReplySlot (made with `post`). The message is the relay's head in JSON
// ({cmd, key, origin}); after a newline, the arguments' JSON text, which the
// call holds a view of while `deliver` runs. False, and the reply left
// unanswered (the relay then keeps the page's promise pending), for a
// message that is no string, has an over-long head, or whose head is not
// such an object.
bool receive_page_call(JSCValue* value, WebKitScriptMessageReply* reply,
                       const std::string& webview_label, ReplySlot::Post post,
                       const std::function<void(context::IncomingCall)>& deliver);

}  // namespace corlune::shell
