/*
 * Tests the bridge dispatcher through a fake web app: a page posts a command from a window, and
 * the test reads the answer. The tests check that names outside the permission sets and foreign
 * pages are refused, and that arguments decode with errors naming the key, command and reason.
 * They also cover the limits on message size and nesting, which commands answer in place and which
 * from a task, and that the offline cache, workstation and updates are reached only once the test
 * has handed them to the app with manage. The fixture owns the fake HTTP client and clock that the
 * workstation uses, so registration must come before the calls that need it.
 */
#include "bridge/dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_http_client.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_folder.h"
#include "fakes/web_app.h"
#include "offline_cache/offline_cache.h"
#include "platform/memory_credential_store.h"
#include "updates/updates.h"
#include "workstation/workstation.h"

namespace zelmar::bridge {
namespace {

using framework::Json;
using framework::headless::PageCall;
using testing::WebApp;

// Turns a call into one comparable string: "(no answer)" while it is not done, the dumped value on
// success (a null result gives "null"), else "error: " and the error text.
std::string answer(const PageCall& call)
{
    if (!call.done)
        return "(no answer)";
    return call.ok ? call.value.dump() : "error: " + call.error;
}

class DispatcherTest : public ::testing::Test {
protected:
    // Takes whatever the recording logger holds, so lines logged before this test cannot show up
    // in its bridge_lines expectations.
    void SetUp() override { testing::recording_logger().take(); }

    // Builds an offline cache over the temp folder with an in-memory credential store and loads
    // its key before handing it to the app; until this runs, the offline_cache_* commands answer
    // as unknown. An ASSERT here returns from this helper only, not from the test.
    void register_offline_cache()
    {
        cache = offline_cache::OfflineCache::create("https://app.zelmar.be", temp.path(),
                                                    std::make_shared<platform::MemoryCredentialStore>());
        cache->load_key();
        ASSERT_TRUE(w.app().manage<offline_cache::OfflineCache>(cache));
    }

    // Builds a workstation that shares the fixture's auto-advancing clock and fake HTTP client, so
    // the tests can queue answers in http and read what was sent; its token is loaded before it is
    // managed.
    void register_workstation()
    {
        auto made = workstation::Workstation::create("https://app.zelmar.be", true,
                                                     {.credentials = std::make_shared<platform::MemoryCredentialStore>(),
                                                      .clock = &clock,
                                                      .http = http});
        ASSERT_TRUE(made);
        station = *made;
        station->load_token();
        ASSERT_TRUE(w.app().manage<workstation::Workstation>(station));
    }

    // Takes the messages logged under the bridge target, so each call sees only the lines logged
    // since the last one.
    std::vector<std::string> bridge_lines() { return testing::take_messages("zelmar_desktop::bridge"); }

    WebApp w;
    testing::TempFolder temp;
    std::shared_ptr<offline_cache::OfflineCache> cache;
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    testing::ManualClock clock{/*auto_advance=*/true};
    std::shared_ptr<workstation::Workstation> station;
};

// Each listed name is permitted, yet with nothing managed every one gets the same refusal an
// unknown name gets.
TEST_F(DispatcherTest, CommandsWithoutTheirWorkYetAreDeclinedAsUnknown)
{
    // Allowed by the permission sets, but their subsystems are not in the
    // program yet: the page hears what it hears of any unknown command.
    const std::string_view names[] = {
        // Without a registered Updates.
        "update_status", "install_update",
        // Without a registered workstation.
        "workstation_status", "pair_workstation", "workstation_signed_in",
        // Without a registered offline cache.
        "offline_cache_read", "offline_cache_write", "offline_cache_wipe",
        // Without registered notifications.
        "notifications_status", "notifications_signed_in", "notifications_signed_out", "set_notification_names",
    };
    for (auto name : names) {
        SCOPED_TRACE(name);
        // The arguments hold every key any of these commands needs, so a missing or mistyped key
        // cannot be why they are refused.
        auto call = w.call(std::string(name), {{"code", "ABC"}, {"count", 1}, {"id", 1}, {"show", true}});
        EXPECT_EQ(answer(*call), fmt::format("error: Command {} not found", name));
    }
}

TEST_F(DispatcherTest, TheUpdateStatusIsAnsweredInPlace)
{
    // Only the pubkey setting is given; the state is then forced to Ready with version 0.2.0, so
    // the status answers without any check of the feed.
    auto updates = updates::Updates::create("https://app.zelmar.be", {{"pubkey", "a key"}});
    ASSERT_TRUE(w.app().manage(updates));
    updates->set_update_state(updates::UpdateState::Ready, "0.2.0");
    auto call = w.call("update_status", {});
    // call->text is the raw reply, unlike answer(), which re-dumps the value, so this comparison
    // also checks member order.
    ASSERT_TRUE(call->ok) << call->error;
    // In the status's own member order.
    EXPECT_EQ(call->text, R"({"state":"ready","current":"0.1.0","version":"0.2.0"})");
}

// Names are matched exactly: a change of case or a trailing space is enough to fail the ACL. A
// permitted name from a page outside the site is refused too, and the opener records nothing.
TEST_F(DispatcherTest, NamesOutsideThePermissionSetsAndForeignPagesAreRefusedFirst)
{
    EXPECT_EQ(answer(*w.call("Open_External", {{"url", "https://x.example/"}})),
              "error: Command Open_External not allowed by ACL");
    EXPECT_EQ(answer(*w.call("open_external ", {{"url", "https://x.example/"}})),
              "error: Command open_external  not allowed by ACL");
    auto foreign = w.call(w.main, "open_external", {{"url", "https://x.example/"}},
                          {.page_url = "https://evil.example/"});
    EXPECT_EQ(answer(*foreign), "error: Command open_external not allowed by ACL");
    EXPECT_TRUE(w.opener->opened.empty());
}

// Each reason is either a missing required key or an invalid type that quotes the value given,
// always wrapped as "invalid args `key` for command `name`".
TEST_F(DispatcherTest, ArgumentErrorsNameKeyCommandAndReason)
{
    register_offline_cache();
    struct Case { std::string_view command; Json args; std::string_view want; };
    const Case cases[] = {
        {"open_external", Json::object(),
         "error: invalid args `url` for command `open_external`: command open_external missing required key url"},
        {"open_external", {{"url", 5}},
         "error: invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
        {"open_external", {{"url", nullptr}},
         "error: invalid args `url` for command `open_external`: invalid type: null, expected a string"},
        {"open_window", {{"path", Json::array({"/a"})}},
         "error: invalid args `path` for command `open_window`: invalid type: sequence, expected a string"},
        {"open_window", Json::object(),
         "error: invalid args `path` for command `open_window`: command open_window missing required key path"},
        {"offline_cache_write", Json::object(),
         "error: invalid args `cache` for command `offline_cache_write`: command offline_cache_write missing "
         "required key cache"},
        {"offline_cache_wipe", {{"member", 7}},
         "error: invalid args `member` for command `offline_cache_wipe`: invalid type: integer `7`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(answer(*w.call(std::string(c.command), c.args)), c.want);
    }
    // None of the refused open_external calls reached the opener.
    EXPECT_TRUE(w.opener->opened.empty());

    // A bytes payload in place of JSON arguments is refused under the key the command needed, here
    // path.
    auto raw = w.call(w.main, "open_window", {}, {.raw = framework::Bytes{1, 2, 3}});
    EXPECT_EQ(answer(*raw), "error: invalid args `path` for command `open_window`: command open_window expected a "
                            "value for key path but the IPC call used a bytes payload");
}

// Both ends of the u32 range are accepted (0 and 4294967295) and one past either end is refused as
// an invalid value; a float, a string or a null is refused as an invalid type.
TEST_F(DispatcherTest, TheBadgeCountIsAnUnsigned32BitNumber)
{
    struct Case { Json count; std::string_view want; };
    const Case cases[] = {
        {0, "null"},
        {7, "null"},
        {4294967295u, "null"},
        {-1, "error: invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
        {4294967296u,
         "error: invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
        {1.5, "error: invalid args `count` for command `set_badge`: invalid type: floating point `1.5`, expected u32"},
        {"3", "error: invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
        {nullptr, "error: invalid args `count` for command `set_badge`: invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count.dump());
        // invoke posts without pumping the loop, so done being set here shows that set_badge
        // answers in place.
        auto call = w.main->invoke("set_badge", {{"count", c.count}});
        EXPECT_TRUE(call->done) << "answered in place";
        EXPECT_EQ(answer(*call), c.want);
    }
    // With no arguments at all, the answer is the missing-key error.
    EXPECT_EQ(answer(*w.call("set_badge")),
              "error: invalid args `count` for command `set_badge`: command set_badge missing required key count");
}

TEST_F(DispatcherTest, ACommandWithSmallArgumentsRefusesALargeTextUnread)
{
    register_offline_cache();
    // Wiping for m1 makes m1 the signed-in member, so the large cache write below is the member's
    // own and is accepted.
    ASSERT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");
    // Far beyond any URL, count, code or token: refused as it is, whatever
    // it holds, before its arguments are looked at.
    const std::string large(70 * 1024, 'x');
    // Posts the raw message text and returns the answer together with the length of the whole
    // text, secret included, which is the size the refusal reports.
    auto post = [&](std::string_view command, std::string_view args) {
        const std::string text = w.main->secret() + fmt::format(R"({{"id":1,"cmd":"{}","args":{}}})", command, args);
        auto call = w.main->post_message(text);
        EXPECT_TRUE(w.backend().run_until([&] { return call->done; }));
        return std::pair{answer(*call), text.size()};
    };
    struct Case {
        std::string_view command, args;
        std::size_t limit;
    };
    // The array is not valid JSON ("[xxx…]"): a parse would fail, so a size error shows the text
    // was refused before any parse.
    const std::string array = "{\"count\":[" + large + "]}";
    // About 70 KiB of 'x' (71680 bytes) plus the wrapper is well over the 65536-byte limit
    // expected for these commands.
    const std::string url = R"({"url":"https://app.zelmar.be/?)" + large + "\"}";
    const std::string cache = R"({"cache":{"user":{"id":"m1"},"note":")" + large + "\"}}";
    // A limit of 0 marks the case that must be accepted: offline_cache_write takes a large cache
    // value, so its answer is "null".
    const Case cases[] = {
        {"set_badge", array, 65536},
        {"open_external", url, 65536},
        {"pair_workstation", array, 65536},
        {"no_such_command", array, 65536},
        {"offline_cache_write", cache, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto [got, size] = post(c.command, c.args);
        EXPECT_EQ(got, c.limit ? fmt::format("error: the IPC message is too large: {} bytes, at most {}", size, c.limit)
                               : "null");
    }
    EXPECT_TRUE(w.opener->opened.empty());
}

TEST_F(DispatcherTest, AValueOfTheWrongTypeIsRefusedAtItsFirstByte)
{
    // The value is cut short: reading it beyond its first byte would find
    // no JSON, and answer so.
    auto post = [&](std::string_view command, std::string_view args) {
        auto call = w.main->post_message(w.main->secret() +
                                         fmt::format(R"({{"id":1,"cmd":"{}","args":{}}})", command, args));
        // The answer comes without pumping the loop, so these refusals happen on the posting
        // thread.
        EXPECT_TRUE(call->done) << "answered in place";
        return answer(*call);
    };
    // 40,000 opening brackets and no closing one: there is no whole value here, and the type error
    // must come from the first byte alone.
    const std::string cut = std::string(40'000, '[') + "1,2";
    struct Case {
        std::string_view command, args, want;
    };
    const std::string badge = R"({"count":)" + cut;
    const std::string id = R"({"id":{"a":)" + cut;
    const std::string url = R"({"url":)" + cut;
    // '[' reads as a sequence and '{' as a map; show_download's id expects a u32 like set_badge's
    // count.
    const Case cases[] = {
        {"set_badge", badge, "invalid args `count` for command `set_badge`: invalid type: sequence, expected u32"},
        {"show_download", id, "invalid args `id` for command `show_download`: invalid type: map, expected u32"},
        {"open_external", url, "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(post(c.command, c.args), "error: " + std::string(c.want));
    }
}

TEST_F(DispatcherTest, QuickCommandsAnswerInPlaceTheOthersFromATask)
{
    register_offline_cache();
    // Answered before the dispatcher returned: no pumping of the loop.
    auto in_place = w.main->invoke("open_external", {{"url", "https://x.example/"}});
    EXPECT_TRUE(in_place->done);
    struct Case { std::string_view command; Json args; };
    const Case tasks[] = {
        {"open_window", {{"path", "/agenda"}}},
        {"signed_out", Json::object()},
        {"offline_cache_read", Json::object()},
        {"offline_cache_wipe", {{"member", nullptr}}},
    };
    // capture_window answers from a task, so it is not done until the backend loop is pumped.
    auto capture = w.main->invoke("capture_window");
    EXPECT_FALSE(capture->done);
    ASSERT_TRUE(w.backend().run_until([&] { return capture->done; }));
    // The data URL is the fake backend's fixed capture.
    EXPECT_EQ(answer(*capture), R"("data:image/png;base64,iVBORw==")");
    for (const auto& c : tasks) {
        SCOPED_TRACE(c.command);
        auto call = w.main->invoke(std::string(c.command), c.args);
        EXPECT_FALSE(call->done) << "the page's promise waits for the task";
        ASSERT_TRUE(w.backend().run_until([&] { return call->done; }));
        EXPECT_EQ(answer(*call), "null");
    }
}

// The key record's store, held shut until the test opens it: the first
// write of a member waits there with the cache lock taken, as on a Secret
// Service that takes its time.
class GatedKeyStore final : public offline_cache::KeyStore {
public:
    // No key is stored, so the cache must create one and reach store on the first write of a
    // member.
    Result<std::optional<offline_cache::HeldKey>> load() override { return std::nullopt; }
    // Counts itself as waiting, wakes wait_for_a_store, then blocks until open() is called; every
    // later store blocks the same way while the gate is shut.
    Status store(const offline_cache::HeldKey&) override
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return ok();
    }
    void remove() override {}

    // Sets the flag under the mutex and wakes all blocked stores, which all return ok from then
    // on.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Returns true once any store has begun waiting, or false after ten seconds, so a write that
    // never reaches the store fails the test instead of hanging it.
    bool wait_for_a_store()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_waiting > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Number of store calls that have started; only ever incremented.
    int m_waiting = 0;
    bool m_open = false;
};

TEST_F(DispatcherTest, QueuedCacheWritesHoldNoTaskThreadFromTheOtherCommands)
{
    auto keys = std::make_unique<GatedKeyStore>();
    auto* gate = keys.get();
    // The gate is moved into the cache; the raw pointer stays valid because the cache owns the
    // store for the rest of the test.
    cache = offline_cache::OfflineCache::create("https://app.zelmar.be", temp.path(), std::move(keys));
    cache->load_key();
    ASSERT_TRUE(w.app().manage<offline_cache::OfflineCache>(cache));
    // The wipe answers while the gate is shut, so signing a member in does not reach the key
    // store.
    ASSERT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");

    std::vector<std::shared_ptr<PageCall>> writes;
    for (int i = 0; i < 40; ++i)
        writes.push_back(w.main->invoke("offline_cache_write", {{"cache", {{"user", {{"id", "m1"}}}, {"n", i}}}}));
    // At least one write is now blocked inside store with the cache lock taken; the other 39 wait
    // behind it.
    ASSERT_TRUE(gate->wait_for_a_store());

    // Far more writes wait on the cache than there are task threads; a task
    // command is answered all the same.
    auto other = w.main->invoke("open_window", {{"path", "//elsewhere"}});
    EXPECT_TRUE(w.backend().run_until([&] { return other->done; }));
    EXPECT_EQ(answer(*other), "error: a path on the site only");
    // While the gate is shut, no write has been answered.
    EXPECT_TRUE(std::ranges::none_of(writes, [](const auto& write) { return write->done; }));

    gate->open();
    // After opening, every write goes through and is answered "null".
    ASSERT_TRUE(w.backend().run_until([&] { return std::ranges::all_of(writes, [](const auto& c) { return c->done; }); }));
    for (const auto& write : writes)
        EXPECT_EQ(answer(*write), "null");
}

// The nesting limit is 512 levels, counted over the whole message: the envelope object, the args
// object and the value itself.
TEST_F(DispatcherTest, NoValueIsTooDeepToEndTheProgram)
{
    register_offline_cache();
    ASSERT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");
    auto write_of = [&](std::size_t levels) {
        // Builds levels opening brackets and then the same number of closing ones, so the value is
        // well formed at every depth.
        std::string value = std::string(levels, '[') + std::string(levels, ']');
        auto call = w.main->post_message(w.main->secret() + R"({"id":1,"cmd":"offline_cache_write","args":{"cache":)" +
                                         value + "}}");
        EXPECT_TRUE(w.backend().run_until([&] { return call->done; }));
        return answer(*call);
    };
    // 200,000 levels is refused by depth before the command sees it, and the program keeps
    // running.
    EXPECT_EQ(write_of(200'000), "error: the IPC message is nested deeper than 512 levels");
    // As deep as a message may be: it reaches the command, which refuses it
    // as no member's data.
    EXPECT_EQ(write_of(510), "error: not the member signed in");
}

TEST_F(DispatcherTest, ThePagesArgumentTextReachesTheCommandAsItCame)
{
    register_offline_cache();
    ASSERT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");
    // As the page script writes a call: the arguments last. The cache keeps
    // the page's member order and escapes, which a tree would not.
    auto post = [&](std::string_view command, std::string_view args) {
        // Here the envelope has no id and puts cmd before args, as the page script writes it.
        auto call = w.main->post_message(fmt::format(R"({}{{"cmd":"{}","args":{}}})", w.main->secret(),
                                                     command, args));
        EXPECT_TRUE(w.backend().run_until([&] { return call->done; }));
        return call;
    };
    const std::string value = R"({"user":{"id":"m1"},"week":"2024-W19","appointments":[{"note":"\u00e9 \"x\""}]})";
    EXPECT_EQ(post("offline_cache_write", fmt::format(R"({{"cache":{}}})", value))->text, "null");
    auto read = post("offline_cache_read", "{}");
    EXPECT_TRUE(read->ok);
    EXPECT_EQ(read->text, value);

    struct Case {
        std::string command, args, want;
    };
    // The cases show how the argument text is read. Strings holding braces in other keys are
    // skipped, and of duplicate cache keys the later one (m2) is used. Truncated text, trailing
    // text and a trailing comma are all "not a JSON object". A 600-deep member is refused for its
    // type, not its depth. Whitespace around args and around the colon is allowed.
    const Case cases[] = {
        {"offline_cache_write", R"({"other":[1,{"a":"}"}],"cache":{"user":{"id":"m1"}}})", "null"},
        {"offline_cache_write", R"({"cache":{"user":{"id":"m1"}},"cache":{"user":{"id":"m2"}}})",
         "error: not the member signed in"},
        {"offline_cache_write", R"({"other":1})",
         "error: invalid args `cache` for command `offline_cache_write`: command offline_cache_write missing required "
         "key cache"},
        {"offline_cache_write", R"({"cache":{"user":{"id":"m1"})", "error: the IPC message is not a JSON object"},
        {"offline_cache_write", R"({"cache":{"user":{"id":"m1"}}} {})", "error: the IPC message is not a JSON object"},
        {"offline_cache_wipe", R"({"member":"m1",})", "error: the IPC message is not a JSON object"},
        {"offline_cache_wipe", R"({"member":)" + std::string(600, '[') + std::string(600, ']') + "}",
         "error: invalid args `member` for command `offline_cache_wipe`: invalid type: sequence, expected a string"},
        {"set_badge", R"({"count":"3"})",
         "error: invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
        {"set_badge", R"( {"count" : 3} )", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(answer(*post(c.command, c.args)), c.want);
    }
}

TEST_F(DispatcherTest, OfflineCacheCommandsGoThroughTheCache)
{
    register_offline_cache();
    // Before any wipe names a member, no member is signed in, so a write is refused.
    EXPECT_EQ(answer(*w.call("offline_cache_write", {{"cache", {{"user", {{"id", "m1"}}}}}})),
              "error: no member signed in");
    EXPECT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");
    EXPECT_EQ(answer(*w.call("offline_cache_wipe", Json::object())), "null") << "a missing member is a sign-out";
    // Signing m1 in again after the sign-out lets the write below go through.
    EXPECT_EQ(answer(*w.call("offline_cache_wipe", {{"member", "m1"}})), "null");
    Json value = {{"user", {{"id", "m1"}}}, {"appointments", Json::array({1, 2})}};
    EXPECT_EQ(answer(*w.call("offline_cache_write", {{"cache", value}})), "null");
    // The read returns the value written, dumped.
    EXPECT_EQ(answer(*w.call("offline_cache_read")), value.dump());

    // The start page may read it, in "main" only.
    auto start = w.call(w.main, "offline_cache_read", Json::object(),
                        {.page_url = "zelmar://app.zelmar.invalid/index.html"});
    EXPECT_EQ(answer(*start), value.dump());
    auto write = w.call(w.main, "offline_cache_write", {{"cache", value}},
                        {.page_url = "zelmar://app.zelmar.invalid/index.html"});
    EXPECT_EQ(answer(*write), "error: Command offline_cache_write not allowed by ACL");
}

TEST_F(DispatcherTest, WorkstationCommandsGoThroughTheWorkstation)
{
    register_workstation();
    // The page gets the value; its member order is the JSON writer's affair.
    auto json = [](std::string_view text) { return Json::parse(text).dump(); };
    const std::string unpaired =
        json(R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})");
    auto status = w.main->invoke("workstation_status");
    // workstation_status answers in place, without pumping the loop.
    EXPECT_TRUE(status->done) << "answered in place";
    EXPECT_EQ(answer(*status), unpaired);

    EXPECT_EQ(answer(*w.call("pair_workstation")),
              "error: invalid args `code` for command `pair_workstation`: command pair_workstation missing required "
              "key code");
    EXPECT_EQ(answer(*w.call("pair_workstation", {{"code", 12345678}})),
              "error: invalid args `code` for command `pair_workstation`: invalid type: integer `12345678`, expected "
              "a string");
    // Argument errors stop the pairing before any HTTP request is made.
    EXPECT_EQ(http->count(), 0u);

    // The single queued answer is what the pairing request receives.
    http->answers = {testing::FakeHttpClient::json(R"({"token":"t","workstation":{"id":"ws-1","name":null,"scopes":[]}})")};
    auto pair = w.main->invoke("pair_workstation", {{"code", "ab-cd1234"}});
    EXPECT_FALSE(pair->done) << "the pairing runs on the pool";
    ASSERT_TRUE(w.backend().run_until([&] { return pair->done; }));
    const std::string paired =
        json(R"({"paired":true,"autoPair":true,"workstationId":"ws-1","name":null,"readers":0,"printers":[]})");
    EXPECT_EQ(answer(*pair), paired);
    EXPECT_EQ(answer(*w.call("workstation_status")), paired);
    // Once paired, a second pairing is refused without a request being sent, since sent() below
    // counts only three.
    EXPECT_EQ(answer(*w.call("pair_workstation", {{"code", "nonsense"}})), "error: already_paired");

    // Without a token the member signed out; it is not refused.
    EXPECT_EQ(answer(*w.call("workstation_signed_in")), "null");
    EXPECT_EQ(answer(*w.call("workstation_signed_in", {{"accessToken", "jwt"}})), "null");
    EXPECT_EQ(answer(*w.call("workstation_signed_in", {{"accessToken", false}})),
              "error: invalid args `accessToken` for command `workstation_signed_in`: invalid type: boolean `false`, "
              "expected a string");
    // The three requests are the pairing and the two signed_in calls; the boolean token was
    // refused before sending.
    auto sent = http->sent();
    ASSERT_EQ(sent.size(), 3u);
    // A missing accessToken is sent as a JSON null.
    EXPECT_EQ(sent[1].body, R"({"access_token":null})");
    EXPECT_EQ(sent[2].body, R"({"access_token":"jwt"})");

    // A 401 answer to signed_in reports "revoked", and the status drops back to unpaired with
    // autoPair turned off.
    http->answers = {testing::FakeHttpClient::status(401)};
    EXPECT_EQ(answer(*w.call("workstation_signed_in", {{"accessToken", "jwt"}})), "error: revoked");
    EXPECT_EQ(answer(*w.call("workstation_status")),
              json(R"({"paired":false,"autoPair":false,"workstationId":null,"name":null,"readers":0,"printers":[]})"));
}

// Only a path that starts with a single slash and has no backslash is opened, against the site
// origin; dot segments are resolved while query and fragment are kept. Anything else opens no
// window.
TEST_F(DispatcherTest, OpenWindowOpensPathsOfTheSiteOnly)
{
    struct Case { std::string_view path, answer, opened; };
    const Case cases[] = {
        {"/agenda", "null", "https://app.zelmar.be/agenda"},
        {"/", "null", "https://app.zelmar.be/"},
        {"/a/../b?x=1#y", "null", "https://app.zelmar.be/b?x=1#y"},
        {"//evil.example/x", "error: a path on the site only", ""},
        {"agenda", "error: a path on the site only", ""},
        {"", "error: a path on the site only", ""},
        {"/a\\b", "error: a path on the site only", ""},
        {"https://evil.example/", "error: a path on the site only", ""},
    };
    for (auto [path, want, opened] : cases) {
        SCOPED_TRACE(path);
        auto before = w.backend().created.size();
        EXPECT_EQ(answer(*w.call("open_window", {{"path", path}})), want);
        if (opened.empty()) {
            EXPECT_EQ(w.backend().created.size(), before);
            continue;
        }
        // A window was created with a label starting with "w", and it is shown and focused.
        ASSERT_EQ(w.backend().created.size(), before + 1);
        auto& spec = w.backend().created.back();
        EXPECT_EQ(spec.url, opened);
        EXPECT_TRUE(spec.label.starts_with("w"));
        auto* view = w.backend().window(spec.label);
        EXPECT_TRUE(view->visible);
        EXPECT_TRUE(view->focused);
    }
    // A backend failure to create the window reaches the page as its own text.
    w.backend().failures["create_window"] = "no more windows";
    EXPECT_EQ(answer(*w.call("open_window", {{"path", "/x"}})), "error: no more windows");
}

// Opens two extra windows on a site path, then sets main hidden, minimized and unfocused and
// clears its recorded calls and the log lines, so each test sees only what signed_out does.
class SignedOutTest : public DispatcherTest {
protected:
    void SetUp() override
    {
        DispatcherTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            auto extra = windows::open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/x"));
            ASSERT_TRUE(extra);
            extras.push_back(extra->label());
        }
        w.main->visible = false;
        w.main->minimized = true;
        w.main->focused = false;
        w.main->calls.clear();
        bridge_lines();
    }

    std::vector<std::string> extras;
};

// From main, both extras close and main is neither reloaded nor shown.
TEST_F(SignedOutTest, FromMainClosesTheOthersAndLeavesMainAlone)
{
    EXPECT_EQ(answer(*w.call("signed_out")), "null");
    EXPECT_EQ(w.backend().window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"signed out: 2 other window(s) closed"});
    EXPECT_EQ(w.main->reloads, 0);
    EXPECT_FALSE(w.main->visible);
}

// From an extra window, the caller is among the windows closed (two in all); main is then
// reloaded, shown, unminimized and focused, in that order.
TEST_F(SignedOutTest, FromAnExtraWindowClosesItTooThenReloadsAndShowsMain)
{
    auto* caller = w.backend().window(extras[0]);
    auto call = w.call(caller, "signed_out");
    EXPECT_EQ(w.backend().window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"signed out: 2 other window(s) closed"});
    EXPECT_EQ(w.main->reloads, 1);
    EXPECT_EQ(w.main->calls, (std::vector<std::string>{"reload", "show", "unminimize", "set_focus"}));
}

// A close the app refuses leaves that window open and out of the count; a failed reload is
// dropped, the call still answers "null", and main is still brought forward.
TEST_F(SignedOutTest, RefusedClosesAreNotCountedAndErrorsAreDropped)
{
    w.refused_closes->insert(extras[0]);
    w.main->failures["reload"] = "the view is busy";
    EXPECT_EQ(answer(*w.call(w.backend().window(extras[1]), "signed_out")), "null");
    EXPECT_EQ(w.backend().window_labels(), (std::vector<std::string>{"main", extras[0]}));
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"signed out: 1 other window(s) closed"});
    EXPECT_TRUE(w.main->visible) << "main is still brought forward after the failed reload";
    EXPECT_TRUE(w.main->focused);
}

// With no other window left, the count logged is 0.
TEST_F(SignedOutTest, WithOnlyMainOpen)
{
    for (auto& label : extras)
        ASSERT_TRUE(w.app().window(label)->close());
    bridge_lines();
    EXPECT_EQ(answer(*w.call("signed_out")), "null");
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"signed out: 0 other window(s) closed"});
}

// Requests for the feed block until the test sets answer_feed; every other request gets 204 at
// once.
TEST_F(DispatcherTest, InstallRequestsDuringASlowCheckHoldNoTaskThread)
{
    // The update feed does not answer until the test lets it.
    const std::string feed = "https://app.zelmar.be/api/v1/desktop/latest.json";
    std::mutex mutex;
    std::condition_variable_any changed;
    bool answer_feed = false;
    http->fallback = [&](const platform::HttpRequest& request) -> Result<platform::HttpResponse> {
        if (request.url == feed) {
            std::unique_lock lock(mutex);
            // The wait also ends if the request's stop token is triggered, so a cancelled request
            // does not block forever.
            changed.wait(lock, request.stop, [&] { return answer_feed; });
        }
        return testing::FakeHttpClient::status(204);
    };
    auto updates = updates::Updates::create("https://app.zelmar.be", {{"pubkey", "a key"}},
                                            {.make_client = testing::client_factory(http)});
    ASSERT_TRUE(w.app().manage(updates));

    // More install requests than the runtime has task threads.
    std::vector<std::shared_ptr<PageCall>> installs;
    // Each install starts a check that blocks on the feed.
    for (int i = 0; i < 8; ++i)
        installs.push_back(w.main->invoke("install_update", Json::object(), {.page_url = "https://app.zelmar.be/"}));
    // A command of the task threads is still answered meanwhile.
    auto opened = w.call("open_window", {{"path", "/agenda"}});
    // open_window answers while all eight installs are blocked, so they hold no task thread.
    EXPECT_EQ(answer(*opened), "null");
    for (auto& install : installs)
        EXPECT_FALSE(install->done);

    {
        std::lock_guard lock(mutex);
        answer_feed = true;
    }
    // Notified after the lock is released; a 204 from the feed then makes each install answer "no
    // update".
    changed.notify_all();
    ASSERT_TRUE(w.backend().run_until([&] {
        return std::ranges::all_of(installs, [](auto& install) { return install->done; });
    }));
    for (auto& install : installs)
        EXPECT_EQ(answer(*install), "error: no update");
}

}  // namespace
}  // namespace zelmar::bridge
