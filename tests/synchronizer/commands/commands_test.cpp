/*
 * Checks the command layer in two ways. Table tests feed fixed texts and pairs to the functions
 * that build commands, parse replies, notifications and decimals, and route notifications, and
 * compare the results row by row. Two further tests run the real worker and receiver threads, with
 * callbacks that record what they get under a mutex and wake the test through a condition
 * variable. Those tests wait for a known state before the next step, so their outcome does not
 * hang on thread timing.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "synchronizer/channel/CMessage.h"
#include "synchronizer/client/NotificationRoute.h"
#include "synchronizer/commands/CCommands.h"
#include "synchronizer/commands/CNotifications.h"
#include "synchronizer/commands/CommandText.h"
#include "tests/synchronizer/support/RawPipeServer.h"

namespace {

using nimbrel::test::FreshChannelName;
using nimbrel::test::RawFrame;
using nimbrel::test::RawPipeServer;
using Pairs = std::map<std::string, std::string>;

// Copying into an ordered map makes the comparison independent of the source map's iteration
// order, and one helper serves both replies and notification pairs.
template <class Map>
Pairs Sorted(const Map& map) {
  return Pairs(map.begin(), map.end());
}

TEST(CommandText, BuildTable) {
  struct Case {
    const char* command;
    CommandParameters parameters;
    const char* text;
  };
  // Without parameters no "?" is added. A "%" in a value is itself escaped, so "%41" becomes
  // "%2541" and cannot be read back as "A", while "+" stays as it is.
  const Case cases[] = {
      {"ClearCacheForZDAPI", {}, "ClearCacheForZDAPI"},
      {"GetId", {{"url", "https://BlockUploadJob/a b"}}, "GetId?url=https%3A%2F%2FBlockUploadJob%2Fa%20b"},
      // A value can never add a pair or end the text.
      {"SetState", {{"id", "7&state=4"}}, "SetState?id=7%26state%3D4"},
      {"X", {{"v", "%41+?#;\n"}}, "X?v=%2541+%3F%23%3B%0A"},
      {"X", {{"empty", ""}}, "X?empty="},
      {"X", {{"utf8", "\xC3\xA9"}}, "X?utf8=%C3%A9"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(BuildCommandText(c.command, c.parameters, &text));
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  // The order of several pairs is left open, so the checks look for each pair anywhere in the
  // text; two "&" then show that there are exactly three pairs.
  ASSERT_TRUE(BuildCommandText("AddResource", {{"parent", "1"}, {"url", "u"}, {"state", "suspend"}}, &text));
  EXPECT_EQ(text.rfind("AddResource?", 0), 0u);
  for (const char* pair : {"parent=1", "url=u", "state=suspend"}) EXPECT_NE(text.find(pair), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 2);
}

TEST(CommandText, ReplyTable) {
  struct Case {
    const char* text;  // after the reply's "?"
    Pairs pairs;
  };
  // A ";" separates pairs only when the text holds no "&": "a=1;b=2&c=3" gives a the value
  // "1;b=2". The key ends at the first "=", a piece without "=" is dropped, an empty key is kept,
  // and the last duplicate wins.
  const Case cases[] = {
      {"id=7&x=1", {{"id", "7"}, {"x", "1"}}},
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2&c=3", {{"a", "1;b=2"}, {"c", "3"}}},
      {"=v&k", {{"", "v"}}},
      {"&&k=1&", {{"k", "1"}}},
      {"k=1&k=2", {{"k", "2"}}},
      {"STATUS=OK&RESP=%7B%7D", {{"STATUS", "OK"}, {"RESP", "%7B%7D"}}},  // not decoded
      {"k=a=b", {{"k", "a=b"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandReply reply;
    ParseCommandReply(c.text, &reply);
    EXPECT_EQ(Sorted(reply), c.pairs);
  }
}

TEST(CommandText, NotificationTable) {
  struct Case {
    const char* payload;
    Pairs pairs;
  };
  // The rules differ from those for replies: pairs start after the first "?", values are decoded,
  // and the key ends at the last "=", so "a=b=c" gives the key "a=b". A broken escape empties the
  // whole value but keeps the key, as "ab%4" shows.
  const Case cases[] = {
      {"N?type=2&resourceID=5&progress=40", {{"type", "2"}, {"resourceID", "5"}, {"progress", "40"}}},
      {"type=2", {}},  // no "?"
      {"?json=%7B%22a%22%3A1%7D", {{"json", "{\"a\":1}"}}},
      {"?a=b=c", {{"a=b", "c"}}},
      {"?k=&plain&m=x", {{"k", ""}, {"m", "x"}}},
      {"?cut=ab%4", {{"cut", ""}}},
      {"?bad=%zz1", {{"bad", ""}}},
      {"?plus=a+b", {{"plus", "a+b"}}},
      {"?k=1&k=2", {{"k", "2"}}},
      {"a?b?k=%3F", {{"b?k", "?"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    NotificationPairs pairs;
    ParseNotificationText(c.payload, &pairs);
    EXPECT_EQ(Sorted(pairs), c.pairs);
  }
  // A received message is read up to its NUL.
  NotificationPairs pairs;
  // The length is given because the literal holds a NUL: four bytes before it, the NUL, and four
  // after make 9. The pair x=y behind the NUL must not appear.
  CMessage message(8, "?k=v\0&x=y", 9);
  ParseNotificationText(message, &pairs);
  EXPECT_EQ(Sorted(pairs), (Pairs{{"k", "v"}}));
}

TEST(CommandText, DecimalTable) {
  struct Case {
    const char* text;
    bool fits;
    int32_t value;
  };
  // Leading blanks are skipped and reading stops at the first non-digit, so text without digits
  // succeeds with 0. Failure is reserved for numbers outside the int32 range, tested one step
  // beyond each end.
  const Case cases[] = {
      {"", true, 0},          {"12", true, 12},
      {" \t7x", true, 7},     {"-3", true, -3},
      {"+4", true, 4},        {"abc", true, 0},
      {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},         {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 99, so a parse that reports success without storing a value is caught.
    int32_t value = 99;
    EXPECT_EQ(ParseDecimalInt32(c.text, &value), c.fits);
    if (c.fits) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(NotificationRouting, Table) {
  using K = NotificationKind;
  // The defaults let a row stop at its last interesting field; for routes that are not ignored,
  // the fields left out are still compared with 0 or empty.
  struct Case {
    const char* what;
    NotificationPairs pairs;
    K kind;
    uint32_t resource_id = 0, progress = 0;
    std::string asset_id = "", uuid = "";
  };
  // Progress that fits 32 bits is clamped to 0..100 (150 becomes 100), but a number too large to
  // parse makes the whole notification ignored. An unusable asset id is merely left empty and the
  // upload still counts as done, whereas a collection without a uuid is ignored.
  const Case cases[] = {
      {"upload done", {{"type", "0"}, {"resourceID", "5"}, {"jsonresponse", R"({"asset_id":"A1"})"}},
       K::kUploadDone, 5, 0, "A1"},
      {"upload done without an asset", {{"type", "0"}, {"resourceID", "5"}}, K::kUploadDone, 5},
      {"upload failed", {{"type", "1"}, {"resourceID", "6"}}, K::kUploadFailed, 6},
      {"upload failed, 3", {{"type", "3"}, {"resourceID", "6"}}, K::kUploadFailed, 6},
      {"progress", {{"type", "2"}, {"resourceID", "7"}, {"progress", "40"}}, K::kUploadProgress, 7, 40},
      {"progress below 0", {{"type", "2"}, {"resourceID", "7"}, {"progress", "-5"}}, K::kUploadProgress, 7, 0},
      {"progress above 100", {{"type", "2"}, {"resourceID", "7"}, {"progress", "150"}}, K::kUploadProgress, 7, 100},
      {"asset id with a control", {{"type", "0"}, {"resourceID", "5"}, {"jsonresponse", R"({"asset_id":"A\n1"})"}},
       K::kUploadDone, 5},
      {"asset id naming the parent", {{"type", "0"}, {"resourceID", "5"}, {"jsonresponse", R"({"asset_id":".."})"}},
       K::kUploadDone, 5},
      {"resource id as 32 bits", {{"type", "1"}, {"resourceID", "-1"}}, K::kUploadFailed, 0xFFFFFFFF},
      {"no type", {{"resourceID", "5"}}, K::kIgnored},
      {"no resource id", {{"type", "0"}}, K::kIgnored},
      {"resource id too large", {{"type", "1"}, {"resourceID", "4294967296"}}, K::kIgnored},
      {"progress too large", {{"type", "2"}, {"resourceID", "1"}, {"progress", "99999999999"}}, K::kIgnored},
      {"type too large", {{"type", "99999999999"}, {"resourceID", "1"}}, K::kIgnored},
      {"type 7", {{"type", "7"}, {"resourceID", "1"}}, K::kIgnored},
      {"type 25", {{"type", "25"}}, K::kIgnored},
      {"negative type", {{"type", "-4"}}, K::kIgnored},
      {"overview", {{"type", "4"}, {"jsonresponse", "{}"}}, K::kOverviewReady},
      {"file added", {{"type", "5"}}, K::kFileAdded},
      {"workspace error", {{"type", "6"}}, K::kWorkspaceError},
      {"collection", {{"type", "20"}, {"jsonresponse", R"({"uuid":"u1"})"}}, K::kCollectionCreated, 0, 0, "", "u1"},
      {"collection without uuid", {{"type", "20"}, {"jsonresponse", "{}"}}, K::kIgnored},
      {"share link", {{"type", "21"}, {"jsonresponse", R"({"uuid":"u2"})"}}, K::kShareLinkTemplate, 0, 0, "", "u2"},
      {"provisioning", {{"type", "24"}}, K::kProvisioningStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NotificationRoute route = RouteNotification(c.pairs);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == K::kIgnored) continue;
    EXPECT_EQ(route.resource_id, c.resource_id);
    EXPECT_EQ(route.progress, c.progress);
    EXPECT_EQ(route.asset_id, c.asset_id);
    EXPECT_EQ(route.uuid, c.uuid);
  }
}

UploadRequest Request(const std::string& uuid) {
  UploadRequest request;
  request.request_uuid = uuid;
  return request;
}

TEST(CommandsWorker, StartsThenServesInOrderUntilStopped) {
  // Declared before the worker, so these outlive it: the callbacks hold references to them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool release = false;  // "b" is held in its turn until released
  CCommands commands(
      nullptr, KQString("unused"),
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("start");
      },
      [&](const UploadRequest& request) {
        std::unique_lock<std::mutex> lock(mutex);
        seen.push_back(request.request_uuid);
        changed.notify_all();
        // Waiting gives up the mutex, so the test can read the list and set the flag while the
        // worker stays inside this callback.
        if (request.request_uuid == "b") changed.wait(lock, [&] { return release; });
      });
  commands.Enqueue(Request("a"));
  commands.Enqueue(Request("b"));
  ASSERT_NE(commands.start(), nullptr);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Three entries are "start", "a" and "b". As "b" is recorded before it blocks, the worker is
    // now known to be busy with it.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
  }
  // While "b" is served: two more come, then the stop.
  commands.Enqueue(Request("c"));
  commands.Enqueue(Request("d"));
  // Stop has to return while "b" is still being served, since the flag that frees "b" is set
  // afterwards.
  commands.Stop();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  // After the join no other thread touches the list, so it is read without the lock.
  commands.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "a", "b"}));
  EXPECT_EQ(commands.QueuedCount(), 2u);  // stopped, not drained
}

TEST(NotificationsReceiver, RegistersDispatchesAndEndsWhenThePipeBreaks) {
  const std::string name = FreshChannelName("Notification");
  RawPipeServer server(name);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Pairs> dispatched;
  bool on_thread = true;
  CNotifications notifications(nullptr, 0, KQString(name.c_str()), [&](const NotificationPairs& pairs) {
    std::lock_guard<std::mutex> lock(mutex);
    // Once a single call arrives on another thread, this stays false.
    on_thread = on_thread && CNotifications::IsNotificationThread();
    dispatched.push_back(Sorted(pairs));
    changed.notify_all();
  });
  // Asked on the test's own thread, this shows that the check can also answer no.
  EXPECT_FALSE(CNotifications::IsNotificationThread());
  ASSERT_TRUE(notifications.Open());
  ASSERT_TRUE(server.Accept(10000));
  ASSERT_NE(notifications.start(), nullptr);

  RawFrame registration;
  ASSERT_TRUE(server.ReadFrame(&registration, 10000));
  EXPECT_EQ(registration.type, 0u);
  EXPECT_EQ(registration.payload, "RegisterNotification");
  ASSERT_TRUE(server.WriteFrame(7, "?type=1&resourceID=1"));  // not a notification type
  ASSERT_TRUE(server.WriteFrame(8, "?type=2&progress=5"));
  ASSERT_TRUE(server.WriteFrame(9, "?type=4", 0x10000));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return dispatched.size() >= 2; }));
    // Frames are sent in order, so a dispatched type 7 frame would stand first here; equality
    // proves it was skipped.
    EXPECT_EQ(dispatched, (std::vector<Pairs>{{{"type", "2"}, {"progress", "5"}}, {{"type", "4"}}}));
    EXPECT_TRUE(on_thread);
  }
  // A garbage frame ends the loop and closes the channel.
  ASSERT_TRUE(server.WriteWord(0xDEADBEEF));
  // Nothing calls a stop here: the join returns because the bad word made the receiver's loop end
  // by itself.
  notifications.join();
  EXPECT_FALSE(notifications.IsOpen());
}

}  // namespace
