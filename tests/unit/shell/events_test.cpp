/*
 * Checks the event registry that maps a webview label and an event name to handler numbers, and
 * the JavaScript it builds to deliver an event. The tests cover name validation, which webviews
 * get a script, how several handlers share one script, how the payload is escaped, and how
 * subscriptions are dropped.
 */
#include <gtest/gtest.h>

#include "shell/core/events.hpp"

namespace corlune::shell {
namespace {

TEST(EventNames, OnlyTheAllowedCharacters) {
  for (const char* ok : {"show-about-corlune", "update-download-progress", "a/b:c_d", "X1"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  // Rejected are the empty name and any name holding spaces, dots, quotes, non-ASCII letters,
  // newlines or parentheses, all characters that could end a string or statement in the script the
  // name is placed into.
  for (const char* bad : {"", "a b", "a.b", "x'y", "x\"y", "é", "a\nb", "a);alert(1"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(EventRegistry, DeliversOnlyToMatchingSubscriptionsOfTheTarget) {
  EventRegistry r;
  // listen takes the handler number, here 4, and returns the subscription id that the script
  // carries as "id" beside the event name.
  auto a = r.listen("main", "show-about-corlune", 4);
  r.listen("main", "other", 5);
  r.listen("second", "show-about-corlune", 9);

  auto to_main = r.delivery_scripts("main", "show-about-corlune", Json(nullptr));
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].first, "main");
  EXPECT_NE(to_main[0].second.find("d(4,{\"event\":\"show-about-corlune\",\"id\":" +
                                   std::to_string(a) + ",\"payload\":null});"),
            std::string::npos)
      << to_main[0].second;
  EXPECT_EQ(to_main[0].second.find("d(5,"), std::string::npos);

  // An empty target sends to every webview with a matching subscription, one pair per webview:
  // here "main" and "second", with "second" expected last.
  auto to_all = r.delivery_scripts("", "show-about-corlune", Json(nullptr));
  ASSERT_EQ(to_all.size(), 2u);
  EXPECT_EQ(to_all[1].first, "second");

  EXPECT_TRUE(r.delivery_scripts("main", "nobody-listens", Json(nullptr)).empty());
}

TEST(EventRegistry, SeveralSubscriptionsOfOneWebviewGoInOneScript) {
  EventRegistry r;
  r.listen("main", "e", 1);
  r.listen("main", "e", 2);
  // Both handlers of "main" share one script and are called in the order they were listened.
  auto s = r.delivery_scripts("main", "e", Json{{"downloaded", 10}, {"total", 20}});
  ASSERT_EQ(s.size(), 1u);
  auto first = s[0].second.find("d(1,");
  auto second = s[0].second.find("d(2,");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(s[0].second.find("\"payload\":{\"downloaded\":10,\"total\":20}"), std::string::npos);
}

TEST(EventRegistry, PayloadCannotBreakOutOfTheScript) {
  EventRegistry r;
  r.listen("main", "e", 1);
  Json payload = "</script>\u2028\"');x()//";
  auto s = r.delivery_scripts("main", "e", payload);
  ASSERT_EQ(s.size(), 1u);
  // ASCII-only JSON: the line separator is escaped, quotes stay inside the string.
  EXPECT_NE(s[0].second.find("\\u2028"), std::string::npos);
  EXPECT_NE(s[0].second.find("\\\"');x()//"), std::string::npos);
  for (unsigned char c : s[0].second) EXPECT_LT(c, 0x80);
}

TEST(EventRegistry, UnlistenAndDocumentEndRemoveSubscriptions) {
  EventRegistry r;
  auto a = r.listen("main", "e", 1);
  r.listen("main", "e", 2);
  r.listen("other", "e", 3);
  // unlisten removes a subscription only when the webview, event and id all match, and reports
  // whether it removed one, so a second call with the same id gives false.
  EXPECT_FALSE(r.unlisten("other", "e", a));  // another webview's id
  EXPECT_FALSE(r.unlisten("main", "f", a));   // wrong event
  EXPECT_TRUE(r.unlisten("main", "e", a));
  EXPECT_FALSE(r.unlisten("main", "e", a));
  EXPECT_EQ(r.size(), 2u);
  r.clear_webview("main");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.delivery_scripts("main", "e", Json(nullptr)).empty());
  EXPECT_EQ(r.delivery_scripts("other", "e", Json(nullptr)).size(), 1u);
}

}  // namespace
}  // namespace corlune::shell
