// A page call's message as the shell reads it, and the reply it gives: on a
// JavaScript context of the engine's own, with no display and no page.
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/page_call.hpp"

namespace corlune::shell {
namespace {

struct ValueDeleter {
  void operator()(JSCValue* v) const { g_object_unref(v); }
};
using Value = std::unique_ptr<JSCValue, ValueDeleter>;

TEST(PageCallText, HeadsOverTheBoundAreDropped) {
  JSCContext* context = jsc_context_new();
  const std::string head(R"({"cmd":"plugin:store|set","key":"k","origin":"null"})");
  const std::string args(1 << 20, 'a');
  const auto bound = static_cast<std::size_t>(kMaxPageCallHeadLength);
  struct Case {
    std::string what;
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a head alone", head, true},
      {"a head with large arguments", head + "\n" + args, true},
      {"a head at the bound with large arguments", std::string(bound, 'h') + "\n" + args, true},
      {"a head at the bound alone", std::string(bound, 'h'), true},
      {"a head one over the bound with large arguments", std::string(bound + 1, 'h') + "\n" + args, false},
      {"a head one over the bound alone", std::string(bound + 1, 'h'), false},
      {"a 50 MB head", std::string(50'000'000, 'h') + "\n{}", false},
      {"a 50 MB head with no newline", std::string(50'000'000, 'h'), false},
      {"an empty message", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value value(jsc_value_new_string(context, c.text.c_str()));
    GText text = read_page_call_text(value.get());
    if (!c.kept) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()) == c.text, true);
  }
  // Not a string: nothing.
  for (JSCValue* other : {jsc_value_new_number(context, 1), jsc_value_new_object(context, nullptr, nullptr),
                          jsc_value_new_null(context)}) {
    EXPECT_EQ(read_page_call_text(other), nullptr);
    g_object_unref(other);
  }
  g_object_unref(context);
}

// Work handed to the main thread, kept to be run (or not) by the test.
struct FakeLoop {
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
  bool ended = false;
  ReplySlot::Post post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      if (ended) return false;
      posted.push_back(std::move(fn));
      return true;
    };
  }
  void run() {
    for (auto& fn : posted) fn();
    posted.clear();
  }
};

TEST(PageCallReply, IsGivenOnceAndReleasedOnTheMainLoop) {
  // The context stands for the engine's objects: the slot's reference to it
  // must be dropped exactly once, whether answered or not.
  for (const int answers : {0, 1, 2, 3}) {
    SCOPED_TRACE(std::to_string(answers) + " answers");
    FakeLoop loop;
    JSCContext* context = jsc_context_new();
    gpointer alive = context;
    g_object_add_weak_pointer(G_OBJECT(context), &alive);
    {
      ReplySlot slot(loop.post(), nullptr, JSC_CONTEXT(g_object_ref(context)));
      for (int i = 0; i < answers; ++i) EXPECT_EQ(slot.answer(R"({"ok":true,"value":null})"), i == 0);
      EXPECT_EQ(loop.posted.size(), answers > 0 ? 1u : 0u);
    }
    EXPECT_EQ(loop.posted.size(), 1u) << "one answer or one release, never both";
    g_object_unref(context);
    EXPECT_NE(alive, nullptr) << "released on the main loop only";
    loop.run();
    EXPECT_EQ(alive, nullptr);
  }
}

TEST(PageCallReply, OneAnswerWinsAmongThreads) {
  // The way a held-back call could be answered: asked for its arguments,
  // then settled by its resolver, from a worker.
  FakeLoop loop;
  ReplySlot slot(loop.post(), nullptr, nullptr);
  std::atomic<int> given{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (slot.answer(R"({"send":true})")) ++given;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(given.load(), 1);
  EXPECT_EQ(loop.posted.size(), 1u);
  loop.run();
}

}  // namespace
}  // namespace corlune::shell
