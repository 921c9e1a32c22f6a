/*
 * Tests Updates, which checks the release feed, downloads and verifies a newer package, installs
 * it through an UpdateInstaller, and announces each state change to the tray hook first and then
 * to the page hook. The fixture connects it to a fake HTTP client, a manual clock that records the
 * daily loop's sleeps, a RecordingInstaller that can hold or fail an install, and an Announcements
 * log of both hooks. The tests cover which configurations give an endpoint, the status JSON, the
 * states and log lines of a check on success and on each failure, and the hourly wake-up that
 * checks once a day. They also cover how checks and installs wait for one another, the installs
 * asked for through the update task, and installing at quit through a headless application.
 * Several tests run calls on other threads and use promises, the fake's fallback or the
 * installer's hold flag to stop a call at a known point.
 */
#include "updates/updates.h"

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_assets.h"
#include "fakes/fake_http_client.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "framework/headless/headless_backend.h"
#include "support/minisign_tool.h"

namespace zelmar::updates {
namespace {

using namespace std::chrono_literals;
using testing::MinisignKeys;

constexpr std::string_view api_base = "https://api.zelmar.be";
constexpr std::string_view feed_url = "https://api.zelmar.be/api/v1/desktop/latest.json";
constexpr std::string_view package_url = "https://dl.zelmar.be/zelmar-desktop-0.2.0";
constexpr std::string_view target = "zelmar_desktop::updates";
const std::string package = "\x7f" "ELF the new program";

// The messages logged under target, in order; taking them also clears them.
std::vector<std::string> take_messages()
{
    return testing::take_messages(target);
}

platform::HttpResponse answer(int status, std::string body = {})
{
    return platform::HttpResponse{.status = status, .body = std::move(body)};
}

// Records each package passed to install, then blocks while hold is set, so a test can watch an
// install in progress. When failure is set, install returns that text as its error.
class RecordingInstaller final : public framework::UpdateInstaller {
public:
    Status install(std::string_view bytes) override
    {
        std::unique_lock lock(m_mutex);
        // Recording and notifying before the wait lets wait_for_install return while this install
        // is still held.
        installed.emplace_back(bytes);
        m_changed.notify_all();
        // The wait's predicate is checked under the mutex that release() takes, so a release that
        // comes before this point is not missed.
        m_changed.wait(lock, [&] { return !hold; });
        if (failure)
            return fail(*failure);
        return ok();
    }
    void remove_leftovers() override {}
    void release()
    {
        std::lock_guard lock(m_mutex);
        hold = false;
        m_changed.notify_all();
    }
    // True once any package has been recorded, false after 10 seconds; it leaves installed as it
    // is.
    bool wait_for_install()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return !installed.empty(); });
    }

    std::vector<std::string> installed;
    std::optional<std::string> failure;
    bool hold = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Each announcement in order: "tray ready 0.2.0", "page idle".
class Announcements {
public:
    // Both hooks capture this, so the Announcements must outlive every Updates made with them.
    UpdateHooks hooks()
    {
        return {
            .refresh_tray_update_item = [this](const UpdateStatus& status) { add("tray", status); },
            .emit_update_event = [this](const UpdateStatus& status) { add("page", status); },
        };
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        // Exchanging with an empty vector returns the log and clears it, so each take sees only
        // later announcements.
        return std::exchange(m_seen, {});
    }
    // The page's announcements only.
    std::vector<std::string> take_states()
    {
        std::vector<std::string> out;
        for (auto& seen : take())
            if (seen.starts_with("page "))
                out.push_back(seen.substr(5));
        return out;
    }

private:
    void add(std::string_view who, const UpdateStatus& status)
    {
        std::lock_guard lock(m_mutex);
        // Prints the state word, then a space and the version only when the status has one.
        m_seen.push_back(fmt::format("{} {}{}", who, update_state_word(status.state),
                                     status.version ? " " + *status.version : ""));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

class UpdatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new MinisignKeys(); }
    static void TearDownTestSuite() { delete keys; }

    void SetUp() override { testing::recording_logger().take(); }

    // The updater section as the configuration gives it: the suite's public key, signed versions
    // required, and a windows member.
    nlohmann::json updater_section() const
    {
        return {{"pubkey", keys->pubkey_base64()},
                {"requireSignedVersion", true},
                {"windows", {{"installMode", "passive"}}}};
    }

    // Builds Updates under base with every fake and the fixture's installer; the client factory is
    // made from http at this call, so tests that replace http call make() again afterwards.
    std::shared_ptr<Updates> make(std::string_view base = api_base)
    {
        return Updates::create(base, updater_section(),
                               {.hooks = announcements.hooks(),
                                .clock = &clock,
                                .make_client = testing::client_factory(http),
                                .installer = installer});
    }

    // The feed names 0.2.0 and the package verifies.
    void publish(std::string_view version = "0.2.0")
    {
        // The feed names version with a signature over package whose comment is version:<version>,
        // and package_url serves package itself.
        http->answer_for(std::string(feed_url),
                     answer(200, fmt::format(R"({{"version":"{}","url":"{}","signature":"{}"}})", version,
                                             package_url, keys->sign_base64(package, fmt::format("version:{}", version)))));
        http->answer_for(std::string(package_url), answer(200, package));
    }

    // Counts only requests to the feed URL, not those for the package.
    std::size_t feed_requests() const { return http->sent_to(std::string(feed_url)).size(); }

    static inline MinisignKeys* keys = nullptr;
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    testing::ManualClock clock;
    Announcements announcements;
};

TEST_F(UpdatesTest, OnlyANonBlankKeyGivesAFeedUnderTheApiBase)
{
    struct Case {
        nlohmann::json section;
        std::string base;
        std::optional<std::string> endpoint;
    };
    const std::string key = keys->pubkey_base64();
    // A key counts after trimming whitespace, including the ideographic space and the line
    // separator, and its content is not checked here, since "x" gives an endpoint. A null section,
    // a missing, null, non-string, empty or all-blank pubkey, or a base that is not a valid URL,
    // gives no endpoint. An http base still gives an endpoint here; a check refuses it later.
    const Case cases[] = {
        {{{"pubkey", key}}, "https://api.zelmar.be", "https://api.zelmar.be/api/v1/desktop/latest.json"},
        {{{"pubkey", " \t" + key + "\n"}}, "https://other.example/base", "https://other.example/base/api/v1/desktop/latest.json"},
        {{{"pubkey", "x"}}, "http://127.0.0.1:8000", "http://127.0.0.1:8000/api/v1/desktop/latest.json"},
        {nullptr, "https://api.zelmar.be", std::nullopt},
        {nlohmann::json::object(), "https://api.zelmar.be", std::nullopt},
        {{{"requireSignedVersion", true}}, "https://api.zelmar.be", std::nullopt},
        {{{"pubkey", 5}}, "https://api.zelmar.be", std::nullopt},
        {{{"pubkey", nullptr}}, "https://api.zelmar.be", std::nullopt},
        {{{"pubkey", ""}}, "https://api.zelmar.be", std::nullopt},
        {{{"pubkey", " \t\n\u3000\u2028"}}, "https://api.zelmar.be", std::nullopt},
        {{{"pubkey", key}}, "https://bad host", std::nullopt},
    };
    for (const auto& [section, base, endpoint] : cases) {
        SCOPED_TRACE(section.dump() + " " + base);
        // Made without an installer: in these cases the missing key is reported before any
        // question of installing.
        auto updates = Updates::create(base, section, {.hooks = announcements.hooks(), .clock = &clock,
                                                       .make_client = testing::client_factory(http)});
        auto logged = take_messages();
        if (endpoint) {
            ASSERT_TRUE(updates->endpoint());
            EXPECT_EQ(updates->endpoint()->href(), *endpoint);
            EXPECT_EQ(serialize_update_status(updates->status()), R"({"state":"idle","current":"0.1.0","version":null})");
            EXPECT_TRUE(logged.empty());
            continue;
        }
        EXPECT_FALSE(updates->endpoint());
        EXPECT_EQ(logged, std::vector<std::string>{"updates: this build has no update key, it never checks"});
        EXPECT_EQ(serialize_update_status(updates->status()),
                  R"({"state":"unavailable","current":"0.1.0","version":null})");

        // It never checks: no loop, and a check or an install says why.
        spawn_update_loop(updates);
        // Beside the loop, a direct check and an install each fail with the missing key's text.
        auto checked = updates->check_for_update();
        EXPECT_EQ(checked ? "checked" : checked.error().text, "this build has no update key");
        auto installed = updates->install_update();
        EXPECT_EQ(installed ? "installed" : installed.error().text, "this build has no update key");
        // install_now returns nothing; the checks below show it sent no request and announced
        // nothing.
        updates->install_now();
        updates.reset();
        EXPECT_TRUE(clock.sleeps().empty());
        EXPECT_TRUE(http->sent().empty());
        EXPECT_TRUE(take_messages().empty());
        EXPECT_TRUE(announcements.take().empty());
    }
}

TEST_F(UpdatesTest, TheStatusIsOneCompactObjectInFixedOrder)
{
    struct Case {
        UpdateStatus status;
        std::string_view want;
    };
    // The status is always these three members in this order; version is null when absent, and a
    // quote inside it is escaped.
    const Case cases[] = {
        {{UpdateState::Unavailable, "0.1.0", std::nullopt}, R"({"state":"unavailable","current":"0.1.0","version":null})"},
        {{UpdateState::Idle, "0.1.0", std::nullopt}, R"({"state":"idle","current":"0.1.0","version":null})"},
        {{UpdateState::Checking, "0.1.0", std::nullopt}, R"({"state":"checking","current":"0.1.0","version":null})"},
        {{UpdateState::Downloading, "0.1.0", "0.2.0"}, R"({"state":"downloading","current":"0.1.0","version":"0.2.0"})"},
        {{UpdateState::Ready, "0.1.0", "1.0.0-rc.1+b\"7"},
         R"({"state":"ready","current":"0.1.0","version":"1.0.0-rc.1+b\"7"})"},
        {{UpdateState::Installing, "0.1.0", "0.2.0"}, R"({"state":"installing","current":"0.1.0","version":"0.2.0"})"},
        {{UpdateState::Failed, "0.1.0", std::nullopt}, R"({"state":"failed","current":"0.1.0","version":null})"},
        {{UpdateState::Installed, "0.1.0", "0.2.0"}, R"({"state":"installed","current":"0.1.0","version":"0.2.0"})"},
    };
    for (const auto& [status, want] : cases) {
        EXPECT_EQ(serialize_update_status(status), want);
        // serialize_update_state is the state word written as a JSON string.
        EXPECT_EQ(serialize_update_state(status.state), "\"" + std::string(update_state_word(status.state)) + "\"");
    }
}

TEST_F(UpdatesTest, EveryStateChangeIsAnnouncedTrayFirst)
{
    auto updates = make();
    // Setting the same state twice announces it twice, since repeats are not suppressed, and the
    // tray hears each change before the page.
    updates->set_update_state(UpdateState::Failed, std::nullopt);
    updates->set_update_state(UpdateState::Failed, std::nullopt);
    updates->set_update_state(UpdateState::Ready, "0.2.0");
    EXPECT_EQ(announcements.take(), (std::vector<std::string>{"tray failed", "page failed", "tray failed",
                                                              "page failed", "tray ready 0.2.0", "page ready 0.2.0"}));
    EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Ready, "0.1.0", "0.2.0"}));
}

TEST_F(UpdatesTest, ACheckDownloadsAndVerifiesANewerRelease)
{
    auto updates = make();
    publish();
    auto checked = updates->check_for_update();
    ASSERT_TRUE(checked) << checked.error().text;
    // *checked is true when a newer release was found, downloaded, verified and left ready.
    EXPECT_TRUE(*checked);
    EXPECT_EQ(announcements.take_states(), (std::vector<std::string>{"checking", "downloading 0.2.0", "ready 0.2.0"}));
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"updates: 0.2.0 available, downloading",
                                                         "updates: 0.2.0 downloaded and verified, installs at quit"}));
    // The feed's request carries no token.
    for (auto& sent : http->sent())
        for (auto& header : sent.headers)
            EXPECT_NE(header.name, "Authorization");

    // While it is pending, a check asks nothing and changes nothing.
    EXPECT_TRUE(*updates->check_for_update());
    // Still only the first check's feed request.
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_TRUE(announcements.take().empty());
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Ready, "0.1.0", "0.2.0"}));
}

TEST_F(UpdatesTest, ACheckThatFindsNothingNewerGoesBackToIdle)
{
    // This first Updates is replaced in the loop, where each response gets a new fake and an
    // Updates made over it.
    auto updates = make();
    // Both answers mean nothing newer: a 204, and a manifest that names the current version behind
    // a leading v.
    for (auto response : {answer(204), answer(200, R"({"version":"v0.1.0","url":"https://x/","signature":"s"})")}) {
        http = std::make_shared<testing::FakeHttpClient>();
        updates = make();
        http->answer_for(std::string(feed_url), response);
        auto checked = updates->check_for_update();
        ASSERT_TRUE(checked) << checked.error().text;
        EXPECT_FALSE(*checked);
        EXPECT_EQ(announcements.take_states(), (std::vector<std::string>{"checking", "idle"}));
        EXPECT_EQ(take_messages(), std::vector<std::string>{"updates: up to date"});
        // When nothing is newer, the package is never asked for.
        EXPECT_TRUE(http->sent_to(std::string(package_url)).empty());
    }
}

TEST_F(UpdatesTest, AFailedCheckKeepsNothingAndSaysWhy)
{
    // The manifest up to the opening quote of the signature; signed_for completes it with a
    // signature and the closing quote and brace.
    const std::string manifest_prefix = fmt::format(R"({{"version":"0.2.0","url":"{}","signature":")", package_url);
    struct Case {
        std::string name;
        Result<platform::HttpResponse> feed;
        Result<platform::HttpResponse> download;
        std::string want;
        std::vector<std::string> states;
    };
    auto signed_for = [&](std::string_view bytes, std::string_view comment) {
        return answer(200, manifest_prefix + keys->sign_base64(bytes, comment) + "\"}");
    };
    // A failure before the manifest is read ends with checking then failed, while a failure after
    // it announces downloading first. The version in the signature's comment must equal the
    // announced one, and with requireSignedVersion a comment that has no version is refused.
    const Case cases[] = {
        {"unreachable", fail("Couldn't connect to server"), answer(200, package), "Couldn't connect to server",
         {"checking", "failed"}},
        {"status", answer(503), answer(200, package), "Could not fetch a valid release JSON from the remote",
         {"checking", "failed"}},
        {"no manifest", answer(200, R"({"version":"0.2.0"})"), answer(200, package),
         "the `url` field was not set on the updater response", {"checking", "failed"}},
        {"download status", signed_for(package, "version:0.2.0"), answer(404),
         "Download request failed with status: 404 Not Found", {"checking", "downloading 0.2.0", "failed"}},
        {"truncated", signed_for(package, "version:0.2.0"), fail("transfer closed with 3 bytes remaining to read"),
         "transfer closed with 3 bytes remaining to read", {"checking", "downloading 0.2.0", "failed"}},
        {"flipped byte", signed_for(package, "version:0.2.0"), answer(200, "\x7f" "ELF the new progran"),
         "the signature does not match the signed data", {"checking", "downloading 0.2.0", "failed"}},
        {"other version", signed_for(package, "version:0.3.0"), answer(200, package),
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release.",
         {"checking", "downloading 0.2.0", "failed"}},
        {"no version", signed_for(package, "timestamp:1"), answer(200, package),
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.",
         {"checking", "downloading 0.2.0", "failed"}},
    };
    for (const auto& [name, feed, download, want, states] : cases) {
        SCOPED_TRACE(name);
        http = std::make_shared<testing::FakeHttpClient>();
        auto updates = make();
        http->answer_for(std::string(feed_url), feed);
        http->answer_for(std::string(package_url), download);
        auto checked = updates->check_for_update();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text, want);
        EXPECT_EQ(announcements.take_states(), states);
        auto logged = take_messages();
        ASSERT_FALSE(logged.empty());
        // The last log line is the failure's text behind the check-failed prefix.
        EXPECT_EQ(logged.back(), "updates: check failed: " + want);
        // A failed status drops the version.
        EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Failed, "0.1.0", std::nullopt}));

        // Nothing was kept: the next check asks the feed again.
        EXPECT_FALSE(updates->check_for_update());
        // Two feed requests to this case's new fake, one for each check.
        EXPECT_EQ(feed_requests(), 2u);
        // The installer is shared across cases, and no case ever installed anything.
        EXPECT_TRUE(installer->installed.empty());
        take_messages();
        announcements.take();
    }
}

TEST_F(UpdatesTest, AFeedOnPlainHttpIsNeverAsked)
{
    // An http base gives an endpoint, but a check refuses it before sending anything, while still
    // announcing checking and then failed.
    auto updates = make("http://127.0.0.1:8000");
    auto checked = updates->check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"updates: check failed: The configured updater endpoint must "
                                                        "use a secure protocol like `https`."});
    EXPECT_EQ(announcements.take_states(), (std::vector<std::string>{"checking", "failed"}));
    EXPECT_TRUE(http->sent().empty());
}

TEST_F(UpdatesTest, TheLoopChecksAtOnceThenOnceADayOnTheHour)
{
    auto updates = make();
    http->answer_for(std::string(feed_url), answer(204));
    const auto start = clock.wall_now();
    // Two spawns start only one loop: a single sleep is recorded below.
    spawn_update_loop(updates);
    spawn_update_loop(updates);  // once only
    // The first check runs at once, and then the task sleeps for one hour.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>{1h});

    // Hourly wake-ups within the day do not check.
    for (std::size_t hour = 1; hour < 24; ++hour) {
        // Each hour gives one more recorded sleep, and none of them leads to a check.
        clock.advance(1h);
        ASSERT_TRUE(clock.wait_for_sleeps(hour + 1));
    }
    EXPECT_EQ(feed_requests(), 1u);
    // 86,399.9 s after the check: whole seconds only, not yet.
    clock.set_wall(start + 86'399'900ms - 1h);
    clock.advance(1h);
    // 25 wake-ups so far, one per hour, and still one feed request.
    ASSERT_TRUE(clock.wait_for_sleeps(25));
    EXPECT_EQ(feed_requests(), 1u);
    // Exactly 86,400 s, one day, after the first check, so this wake-up checks again.
    clock.set_wall(start + 86'400s - 1h);
    clock.advance(1h);
    ASSERT_TRUE(clock.wait_for_sleeps(26));
    EXPECT_EQ(feed_requests(), 2u);

    // A clock put back to before the last check checks at the next wake-up.
    const auto second = clock.wall_now();
    // With the next advance this lands one second before the second check.
    clock.set_wall(second - 1s - 1h);
    clock.advance(1h);
    ASSERT_TRUE(clock.wait_for_sleeps(27));
    EXPECT_EQ(feed_requests(), 3u);
    // Every sleep is one hour, whatever the checks did.
    for (auto sleep : clock.sleeps())
        EXPECT_EQ(sleep, Clock::Duration(1h));
}

TEST_F(UpdatesTest, AfterAFailedCheckTheNextWakeUpChecksAgain)
{
    auto updates = make();
    // Two answers for the feed: the first request gets the failure and the next one the 204.
    http->answer_for(std::string(feed_url), fail("Couldn't connect to server"));
    http->answer_for(std::string(feed_url), answer(204));
    spawn_update_loop(updates);
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    // Failed after the first try; the next hourly wake-up retries without waiting a day.
    EXPECT_EQ(updates->status().state, UpdateState::Failed);
    clock.advance(1h);
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    EXPECT_EQ(feed_requests(), 2u);
    EXPECT_EQ(updates->status().state, UpdateState::Idle);
    clock.advance(1h);
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    // After a check succeeds the day rule holds again, so the third wake-up does not ask.
    EXPECT_EQ(feed_requests(), 2u);
}

TEST_F(UpdatesTest, ACheckCutShortBecauseUpdatesGoesIsNoFailedCheck)
{
    auto updates = make();
    std::promise<void> feed_reached;
    // The feed answers only when the request is stopped, as the client does.
    http->fallback = [&](const platform::HttpRequest& request) -> Result<platform::HttpResponse> {
        std::mutex mutex;
        std::condition_variable stopped;
        bool stop = false;
        // stop_callback runs the lambda when request.stop is signalled, or at once if it already
        // was.
        std::stop_callback on_stop(request.stop, [&] {
            std::lock_guard lock(mutex);
            stop = true;
            stopped.notify_all();
        });
        // Tells the test the request is in flight before blocking on the stop.
        feed_reached.set_value();
        std::unique_lock lock(mutex);
        stopped.wait(lock, [&] { return stop; });
        return fail("cancelled");
    };
    spawn_update_loop(updates);
    feed_reached.get_future().wait();
    EXPECT_EQ(announcements.take_states(), std::vector<std::string>{"checking"});
    // Dropping the last Updates stops the request; the cancelled check must then announce nothing
    // and log nothing under any target.
    updates.reset();
    EXPECT_TRUE(announcements.take().empty());
    EXPECT_TRUE(testing::recording_logger().take().empty());
}

TEST_F(UpdatesTest, ChecksRunOneAfterTheOther)
{
    auto updates = make();
    http->answer_for(std::string(package_url), answer(200, package));
    std::promise<void> feed_reached;
    std::promise<void> go_on;
    auto go = go_on.get_future().share();
    // The first feed request waits until the test lets it go on.
    auto first = std::make_shared<std::atomic<bool>>(true);
    const std::string manifest = fmt::format(R"({{"version":"0.2.0","url":"{}","signature":"{}"}})", package_url,
                                             keys->sign_base64(package, "version:0.2.0"));
    // The package URL has its own answer, so this fallback serves only the feed, and every feed
    // request gets the manifest.
    http->fallback = [&, first, go, manifest](const platform::HttpRequest&) {
        if (first->exchange(false)) {
            feed_reached.set_value();
            go.wait();
        }
        return Result<platform::HttpResponse>(answer(200, manifest));
    };

    // Runs the first check on another thread, as the hourly check would.
    auto hourly = std::async(std::launch::async, [&] { return updates->check_for_update(); });
    feed_reached.get_future().wait();
    auto asked = std::async(std::launch::async, [&] { return updates->check_for_update(); });
    // The second waits for the first; it sends nothing meanwhile.
    EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(feed_requests(), 1u);
    go_on.set_value();
    EXPECT_TRUE(*hourly.get());
    // Both report a newer release with one feed request and one download, so the second check took
    // the release the first made ready.
    EXPECT_TRUE(*asked.get());
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(http->sent_to(std::string(package_url)).size(), 1u);
}

TEST_F(UpdatesTest, InstallUpdateChecksDownloadsAndInstallsInOneCall)
{
    auto updates = make();
    publish();
    auto installed = updates->install_update();
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(installer->installed, std::vector<std::string>{package});
    // One call goes through every state up to installing, and ready is announced before the
    // install starts.
    EXPECT_EQ(announcements.take_states(),
              (std::vector<std::string>{"checking", "downloading 0.2.0", "ready 0.2.0", "installing 0.2.0"}));
    EXPECT_EQ(take_messages(), (std::vector<std::string>{"updates: 0.2.0 available, downloading",
                                                         "updates: 0.2.0 downloaded and verified, installs at quit",
                                                         "updates: installing 0.2.0 and restarting"}));
}

TEST_F(UpdatesTest, TheTraysEntryInstallsTheReadyUpdateWithoutAskingTheFeed)
{
    auto updates = make();
    publish();
    ASSERT_TRUE(updates->check_for_update());
    announcements.take();
    take_messages();
    // install_now returns at once, so the test waits on the installer for the package.
    updates->install_now();
    // It runs on the update task; the installer ends the process there.
    ASSERT_TRUE(installer->wait_for_install());
    updates.reset();
    EXPECT_EQ(installer->installed, std::vector<std::string>{package});
    // Only the first check's feed request: the ready package is installed as it was downloaded.
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(announcements.take(), (std::vector<std::string>{"tray installing 0.2.0", "page installing 0.2.0"}));
    EXPECT_EQ(take_messages(), std::vector<std::string>{"updates: installing 0.2.0 and restarting"});
}

TEST_F(UpdatesTest, InstallUpdateSaysWhyNothingWasInstalled)
{
    {
        SCOPED_TRACE("nothing newer");
        auto updates = make();
        http->answer_for(std::string(feed_url), answer(204));
        auto installed = updates->install_update();
        // Nothing newer is an error for install_update, with the text no update, while the state
        // goes back to idle.
        EXPECT_EQ(installed ? "installed" : installed.error().text, "no update");
        EXPECT_EQ(updates->status().state, UpdateState::Idle);
        EXPECT_EQ(take_messages(), std::vector<std::string>{"updates: up to date"});
    }
    {
        SCOPED_TRACE("unreachable");
        http = std::make_shared<testing::FakeHttpClient>();
        auto updates = make();
        http->answer_for(std::string(feed_url), fail("Couldn't connect to server"));
        auto installed = updates->install_update();
        EXPECT_EQ(installed ? "installed" : installed.error().text, "Couldn't connect to server");
        EXPECT_EQ(updates->status().state, UpdateState::Failed);
        EXPECT_EQ(take_messages().back(), "updates: check failed: Couldn't connect to server");
    }
    {
        SCOPED_TRACE("the installer fails");
        http = std::make_shared<testing::FakeHttpClient>();
        // The fixture's installer keeps this failure until it is reset below.
        installer->failure = "invalid updater binary format";
        auto updates = make();
        publish();
        announcements.take();
        auto installed = updates->install_update();
        EXPECT_EQ(installed ? "installed" : installed.error().text, "invalid updater binary format");
        EXPECT_EQ(announcements.take_states().back(), "failed");
        EXPECT_EQ(updates->status(), (UpdateStatus{UpdateState::Failed, "0.1.0", std::nullopt}));
        EXPECT_EQ(take_messages().back(), "updates: install failed: invalid updater binary format");
        // The package was dropped: the next install downloads it again.
        installer->failure.reset();
        ASSERT_TRUE(updates->install_update());
        EXPECT_EQ(feed_requests(), 2u);
        EXPECT_EQ(http->sent_to(std::string(package_url)).size(), 2u);
    }
    {
        SCOPED_TRACE("no installer");
        http = std::make_shared<testing::FakeHttpClient>();
        // Made without an installer and without hooks, so the download succeeds but the install
        // cannot run.
        auto updates = Updates::create(api_base, updater_section(), {.clock = &clock, .make_client = testing::client_factory(http)});
        publish();
        auto installed = updates->install_update();
        EXPECT_EQ(installed ? "installed" : installed.error().text, "this program cannot install updates");
    }
}

TEST_F(UpdatesTest, OfTwoInstallsAtOnceOneInstalls)
{
    auto updates = make();
    publish();
    // Once taken, a second look at the feed finds nothing newer.
    http->answer_for(std::string(feed_url), answer(204));
    ASSERT_TRUE(updates->check_for_update());
    // Holding the first install inside the installer keeps the two calls overlapping.
    installer->hold = true;
    auto first = std::async(std::launch::async, [&] { return updates->install_update(); });
    auto second = std::async(std::launch::async, [&] { return updates->install_update(); });
    ASSERT_TRUE(installer->wait_for_install());
    // Whichever did not reach the installer waits for the one that did.
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    installer->release();
    auto a = first.get();
    auto b = second.get();
    // Exactly one of them succeeds; the other waited, then found the feed's 204 and failed with no
    // update.
    EXPECT_NE(static_cast<bool>(a), static_cast<bool>(b));
    EXPECT_EQ((a ? b : a).error().text, "no update");
    EXPECT_EQ(installer->installed.size(), 1u);
}

TEST_F(UpdatesTest, NoCheckRunsWhileAnUpdateInstalls)
{
    auto updates = make();
    publish();
    installer->hold = true;
    // The install fails once released, leaving nothing pending.
    installer->failure = "the updated program cannot be started: No such file or directory";
    auto install = std::async(std::launch::async, [&] { return updates->install_update(); });
    ASSERT_TRUE(installer->wait_for_install());
    // A check started during the install must wait until the install ends.
    auto hourly = std::async(std::launch::async, [&] { return updates->check_for_update(); });
    EXPECT_EQ(hourly.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(feed_requests(), 1u);
    installer->release();
    EXPECT_FALSE(install.get());
    // The failed install kept nothing: the check that waited downloads anew.
    EXPECT_TRUE(*hourly.get());
    // The check that waited asks the feed again, a second request.
    EXPECT_EQ(feed_requests(), 2u);
}

TEST_F(UpdatesTest, TheCheckAfterTheDownloadIsOverTheBytesAsTheyArrived)
{
    // How the client shows the package's bytes to the download as they
    // arrive: as the body; one byte other than the body's; a piece missing.
    enum class Shown { AsTheBody, OtherByte, PieceMissing };
    struct Case {
        std::string name;
        // The form in which the signature is made, passed to sign_base64.
        MinisignKeys::Form form;
        std::string body;
        Shown shown;
        std::string want;
    };
    const std::string flipped = "\x7f" "ELF the new progran";
    const Case cases[] = {
        {"prehashed", MinisignKeys::Form::Prehashed, package, Shown::AsTheBody, "ready"},
        {"legacy", MinisignKeys::Form::Legacy, package, Shown::AsTheBody, "ready"},
        {"corrupted", MinisignKeys::Form::Prehashed, flipped, Shown::AsTheBody,
         "the signature does not match the signed data"},
        {"corrupted legacy", MinisignKeys::Form::Legacy, flipped, Shown::AsTheBody,
         "the signature does not match the signed data"},
        // What arrived is what counts, not a copy made afterwards.
        {"arrived otherwise", MinisignKeys::Form::Prehashed, package, Shown::OtherByte,
         "the signature does not match the signed data"},
        // A hash that does not cover the whole body is not used: the body
        // itself is read.
        {"hash of a part", MinisignKeys::Form::Prehashed, package, Shown::PieceMissing, "ready"},
    };
    for (const auto& [name, form, body, shown, want] : cases) {
        SCOPED_TRACE(name);
        http = std::make_shared<testing::FakeHttpClient>();
        auto updates = make();
        http->answer_for(std::string(feed_url),
                         answer(200, fmt::format(R"({{"version":"0.2.0","url":"{}","signature":"{}"}})", package_url,
                                                 keys->sign_base64(package, "version:0.2.0", form))));
        // No answer is set for the package URL, so this fallback serves it. When on_body is set it
        // gets the bytes as they arrived, which may differ from the body that is returned.
        http->fallback = [&, body, shown](const platform::HttpRequest& request) -> Result<platform::HttpResponse> {
            if (request.on_body) {
                std::string arrived = body;
                // Flips the 0x20 bit of the fourth byte.
                if (shown == Shown::OtherByte)
                    arrived[3] ^= 0x20;
                // Drops the last byte, so a hash over what arrived would cover only part of the
                // body.
                if (shown == Shown::PieceMissing)
                    arrived.pop_back();
                request.on_body(arrived);
            }
            return answer(200, body);
        };
        auto checked = updates->check_for_update();
        EXPECT_EQ(checked ? std::string(update_state_word(updates->status().state)) : checked.error().text, want);
        // The package is checked once more, over its bytes, before it installs.
        if (checked) {
            ASSERT_TRUE(updates->install_update());
        }
        // Only a case that came out ready installs, once, after passing the check before
        // installing.
        EXPECT_EQ(installer->installed.size(), checked ? 1u : 0u);
        installer->installed.clear();
        take_messages();
        announcements.take();
    }
}

TEST_F(UpdatesTest, InstallsAskedForRunOnTheUpdateTaskAndAreAnsweredThere)
{
    auto updates = make();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> feed_threads;
    bool hold_feed = false;
    int feed_answer = 204;
    http->answer_for(std::string(package_url), answer(200, package));
    const std::string manifest = fmt::format(R"({{"version":"0.2.0","url":"{}","signature":"{}"}})", package_url,
                                             keys->sign_base64(package, "version:0.2.0"));
    // Serves every feed request: it records its thread, answers 204 or the manifest as feed_answer
    // says at that moment, and blocks while hold_feed is set.
    http->fallback = [&](const platform::HttpRequest&) {
        std::unique_lock lock(mutex);
        feed_threads.push_back(std::this_thread::get_id());
        const auto response = feed_answer == 204 ? answer(204) : answer(200, manifest);
        changed.notify_all();
        changed.wait(lock, [&] { return !hold_feed; });
        return Result<platform::HttpResponse>(response);
    };
    // Waits up to 10 s, under the fallback's mutex, for done to hold.
    auto wait_until = [&](auto done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    };

    // The first check at start; the task sleeps towards the next hour.
    spawn_update_loop(updates);
    ASSERT_TRUE(clock.wait_for_sleeps(1));

    // Asked for while a check holds the task, installs wait there, not in
    // the callers: each call returns at once.
    {
        std::lock_guard lock(mutex);
        hold_feed = true;
        feed_answer = 200;
    }
    // A day later the wake-up checks, and hold_feed stops that check inside the second recorded
    // feed request.
    clock.advance(24h);
    ASSERT_TRUE(wait_until([&] { return feed_threads.size() == 2; }));
    std::vector<std::string> answers;
    std::vector<std::thread::id> answered_on;
    // Three installs are asked for while the check holds the task.
    for (int i = 0; i < 3; ++i)
        updates->start_install_update([&](Status installed) {
            std::lock_guard lock(mutex);
            answers.push_back(installed ? "installed" : installed.error().text);
            answered_on.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
    {
        std::lock_guard lock(mutex);
        // No answer yet: the installs are queued behind the held check.
        EXPECT_TRUE(answers.empty());
        hold_feed = false;
        // Feed requests after this one find nothing newer.
        feed_answer = 204;
        changed.notify_all();
    }
    ASSERT_TRUE(wait_until([&] { return answers.size() == 3; }));
    {
        std::lock_guard lock(mutex);
        // The hourly check downloaded it; the first install took it; the
        // others looked at the feed again and found nothing newer.
        EXPECT_EQ(answers, (std::vector<std::string>{"installed", "no update", "no update"}));
        EXPECT_EQ(installer->installed, std::vector<std::string>{package});
        // Each answer and each feed request ran on one thread, the update task, which is not the
        // test's thread.
        for (auto id : answered_on)
            EXPECT_EQ(id, feed_threads.front());
        for (auto id : feed_threads)
            EXPECT_EQ(id, feed_threads.front());
        // Four feed requests: the first check, the held one, and one for each of the two installs
        // that found nothing; the first install used the ready release without asking.
        EXPECT_EQ(feed_threads.size(), 4u);
        EXPECT_NE(feed_threads.front(), std::this_thread::get_id());
    }
    updates.reset();
}

TEST_F(UpdatesTest, AnInstallAskedForWithoutTheDailyLoopStillRunsAndAnswers)
{
    auto updates = make();
    publish();
    std::promise<std::string> answered;
    // No loop was spawned, yet the install runs and answers through the callback.
    updates->start_install_update([&](Status installed) {
        answered.set_value(installed ? "installed" : installed.error().text);
    });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "installed");
    EXPECT_TRUE(clock.sleeps().empty()) << "no daily check without the loop";

    // The tray's entry goes the same way, and returns at once.
    installer->installed.clear();
    // Holding keeps this install in the installer after install_now has returned.
    installer->hold = true;
    updates->install_now();
    ASSERT_TRUE(installer->wait_for_install());
    installer->release();
}

TEST_F(UpdatesTest, ANewProgramInPlaceThatDidNotStartIsNotFetchedAgain)
{
    auto updates = make();
    publish();
    // This failure text makes Updates treat the program as installed and needing a restart, not as
    // a failed install.
    installer->failure = std::string(framework::installed_start_again_text);
    auto installed = updates->install_update();
    EXPECT_EQ(installed ? "installed" : installed.error().text, "installed; start the program again");
    EXPECT_EQ(announcements.take_states(), (std::vector<std::string>{"checking", "downloading 0.2.0", "ready 0.2.0",
                                                                     "installing 0.2.0", "installed 0.2.0"}));
    EXPECT_EQ(serialize_update_status(updates->status()),
              R"({"state":"installed","current":"0.1.0","version":"0.2.0"})");
    EXPECT_EQ(take_messages().back(), "updates: 0.2.0 installed; start the program again");

    // Neither a check, nor another install, nor the daily loop asks again.
    auto checked = updates->check_for_update();
    EXPECT_EQ(checked ? "checked" : checked.error().text, "installed; start the program again");
    installed = updates->install_update();
    EXPECT_EQ(installed ? "installed" : installed.error().text, "installed; start the program again");
    // The loop starts and sleeps, but even after 25 hours it does not ask the feed.
    spawn_update_loop(updates);
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(25h);
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(http->sent_to(std::string(package_url)).size(), 1u);
    EXPECT_EQ(installer->installed.size(), 1u);
    EXPECT_TRUE(announcements.take().empty());
    EXPECT_EQ(updates->status().state, UpdateState::Installed);
}

class QuitTest : public UpdatesTest {
protected:
    // Runs an application whose set-up registers `updates` (when given) and
    // quits; its exit code.
    int run_and_quit(std::shared_ptr<Updates> updates)
    {
        auto backend = std::make_shared<framework::headless::HeadlessBackend>();
        framework::Context context;
        context.identifier = "be.zelmar.desktop";
        context.assets = std::make_shared<fakes::FakeAssets>();
        context.manifests = framework::framework_manifests();
        auto app = framework::AppBuilder()
                       .setup([updates](framework::AppHandle& app) {
                           if (updates)
                               app.manage(updates);
                           app.post([app] { quit_with_update(app); });
                           return ok();
                       })
                       .build(backend, std::move(context));
        // A build error is thrown so the test fails with its text.
        if (!app)
            throw std::runtime_error(app.error().text);
        return app->run();
    }
};

TEST_F(QuitTest, QuitInstallsAPendingUpdateWithoutAChangeOfState)
{
    auto updates = make();
    publish();
    ASSERT_TRUE(updates->check_for_update());
    announcements.take();
    take_messages();
    EXPECT_EQ(run_and_quit(updates), 0);
    EXPECT_EQ(installer->installed, std::vector<std::string>{package});
    // Installing at quit logs its own line and announces nothing, and the state stays ready.
    EXPECT_EQ(take_messages(), std::vector<std::string>{"updates: installing 0.2.0 at quit"});
    EXPECT_TRUE(announcements.take().empty());
    EXPECT_EQ(updates->status().state, UpdateState::Ready);
}

TEST_F(QuitTest, QuitDoesNotWaitForACheckThatDownloads)
{
    auto updates = make();
    std::promise<void> feed_reached;
    std::promise<void> go_on;
    auto go = go_on.get_future().share();
    // The feed request blocks until go_on, keeping the check in flight during the quit.
    http->fallback = [&, go](const platform::HttpRequest&) {
        feed_reached.set_value();
        go.wait();
        return Result<platform::HttpResponse>(answer(204));
    };
    auto hourly = std::async(std::launch::async, [&] { return updates->check_for_update(); });
    feed_reached.get_future().wait();
    // Quit ends with code zero while the check is still held, and installs nothing.
    EXPECT_EQ(run_and_quit(updates), 0);
    EXPECT_TRUE(installer->installed.empty());
    go_on.set_value();
    // Released after the quit, the check ends normally and finds nothing newer.
    EXPECT_FALSE(*hourly.get());
}

TEST_F(QuitTest, QuitEndsWithCodeZeroWhateverTheInstallDoes)
{
    {
        SCOPED_TRACE("the install fails");
        auto updates = make();
        publish();
        ASSERT_TRUE(updates->check_for_update());
        take_messages();
        // Quit still ends with code zero, and the install's failure is logged.
        installer->failure = "the program /opt/zelmar cannot be replaced: Permission denied";
        EXPECT_EQ(run_and_quit(updates), 0);
        EXPECT_EQ(take_messages(),
                  (std::vector<std::string>{"updates: installing 0.2.0 at quit",
                                            "updates: install at quit failed: the program /opt/zelmar cannot be "
                                            "replaced: Permission denied"}));
    }
    {
        SCOPED_TRACE("nothing pending");
        installer->installed.clear();
        // With nothing pending, quit installs nothing and logs nothing.
        EXPECT_EQ(run_and_quit(make()), 0);
        EXPECT_TRUE(installer->installed.empty());
        EXPECT_TRUE(take_messages().empty());
    }
    {
        SCOPED_TRACE("no updates at all");
        // Quit with no Updates registered at all.
        EXPECT_EQ(run_and_quit(nullptr), 0);
    }
}

}  // namespace
}  // namespace zelmar::updates
