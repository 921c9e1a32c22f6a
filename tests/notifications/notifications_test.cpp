/*
 * Exercises the notifications component against fakes: a scripted HTTP service for deregistrations
 * and long polls, fake credential stores, a manual clock, a recording logger and a headless web
 * app whose page commands reach the component. The NotificationsTest fixture builds the component
 * through make(), which loads the stored registration and then drops the statuses and log lines
 * that loading produced, so each test starts from empty records. PollerTest adds the background
 * thread; its helpers run the main loop until a sleep, a poll or the one-second pacing has begun,
 * and only then advance the clock by hand. Recorder captures what the component reports upward
 * through its hooks, behind one mutex, because the poller and toast threads call those hooks while
 * the test thread reads them.
 */
#include "notifications/notifications.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/long_poll_pace.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_services.h"
#include "fakes/hanging_credential_store.h"
#include "fakes/temp_folder.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "fakes/web_app.h"
#include "framework/app_core.h"
#include "platform/credential_store.h"
#include "platform/lasting_removals.h"
#include "support/fake_service.h"
#include "windows/web_windows.h"

namespace zelmar::notifications {
namespace {

using namespace std::chrono_literals;
using framework::Json;
using framework::headless::PageCall;
using testing::Answer;
using testing::FakeService;
using testing::HttpResponse;
using testing::WebApp;
namespace endpoint = testing::service;

// Flattens a page call into one comparable string: a call that never finished, the JSON dump of a
// successful value, or the error text after an "error: " prefix, so expectations can check success
// and failure alike.
std::string answer(const PageCall& call)
{
    if (!call.done)
        return "(no answer)";
    return call.ok ? call.value.dump() : "error: " + call.error;
}

// Builds the object shape the page sends for a registration; the language defaults to "nl" because
// most tests sign in with it and only the language tests pass another.
Json registration_json(std::string_view token, std::string_view practitioner, std::string_view language = "nl")
{
    return {{"token", token}, {"practitionerId", practitioner}, {"language", language}};
}

// One message of a poll answer carrying each field the poller reads; the title and both bodies
// embed the id so toasts can be matched to messages, and the two bodies differ so a test can tell
// whether names were shown or hidden.
nlohmann::json push(std::string_view id, std::string_view path = "/messages/1")
{
    return {{"id", id},
            {"title", fmt::format("Message {}", id)},
            {"body", fmt::format("Émile Dubois wrote {}", id)},
            {"body_without_name", fmt::format("A patient wrote {}", id)},
            {"path", path}};
}

// What the notifications told the layers above them, in order.
class Recorder {
public:
    // Hands out hooks that capture this recorder by pointer, so it must outlive any component
    // built with them. Status, badge and opened-window hooks append under the mutex; site paths
    // resolve through the real window resolver, so the route checks in the click test are the
    // program's own.
    NotificationsHooks hooks()
    {
        return {
            .on_status = [this](const NotificationsStatus& status) { add(statuses, status); },
            .set_badge = [this](std::uint32_t count) { add(badges, count); },
            .resolve_site_path = windows::resolve_site_path,
            .open_window = [this](const Url& address) -> Status {
                // The address is recorded before the failure is decided, so a failed open still
                // shows up in take_opened.
                add(opened, address.href());
                // open_failure is written by the test thread while clicks run on another, so it is
                // read under the same mutex as the lists.
                std::lock_guard lock(m_mutex);
                if (open_failure)
                    return fail(*open_failure);
                return ok();
            },
        };
    }

    // Each take empties the list it returns, so a test checks only what happened since its
    // previous take of that list.
    std::vector<NotificationsStatus> take_statuses() { return take(statuses); }
    std::vector<std::uint32_t> take_badges() { return take(badges); }
    std::vector<std::string> take_opened() { return take(opened); }
    // Counts without emptying, for wait conditions that are checked again and again from the main
    // loop.
    std::size_t badge_count()
    {
        std::lock_guard lock(m_mutex);
        return badges.size();
    }
    std::size_t status_count()
    {
        std::lock_guard lock(m_mutex);
        return statuses.size();
    }

    // When set, every later open_window call reports this text as its failure; while unset, opens
    // succeed.
    std::optional<std::string> open_failure;

private:
    template <class T>
    void add(std::vector<T>& to, T value)
    {
        std::lock_guard lock(m_mutex);
        to.push_back(std::move(value));
    }
    // std::exchange swaps in an empty vector under the lock, so a value added concurrently lands
    // either in the returned list or in the next one, never in neither.
    template <class T>
    std::vector<T> take(std::vector<T>& from)
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(from, {});
    }

    // Guards the three lists and open_failure, since hooks run on the poller and toast threads
    // while the test thread takes.
    std::mutex m_mutex;
    std::vector<NotificationsStatus> statuses;
    std::vector<std::uint32_t> badges;
    std::vector<std::string> opened;
};

class NotificationsTest : public ::testing::Test {
protected:
    // Drops log lines left by earlier tests, then registers the fake toast service with the app so
    // the component finds it when the poller shows messages.
    void SetUp() override
    {
        testing::recording_logger().take();
        ASSERT_TRUE(w.app().manage<framework::Toasts>(toasts));
    }

    std::string api() const { return service.base(); }
    // The credential account is the API base plus a fixed suffix, so stores for different bases
    // keep separate entries; tests seed and read the store under this name.
    std::string stored_account() const { return api() + " notifications"; }
    // Returns the raw secret exactly as the component wrote it, or nullopt when the store holds no
    // entry.
    std::optional<std::string> stored() { return store->secret(platform::credential_service, stored_account()); }

    // The component for the fake service, registered for the page commands.
    void make(Settings settings = {})
    {
        *w.test.settings_state->lock() = std::move(settings);
        // Creates the component against the fake service's base with the shared store, the
        // recorder's hooks and the manual clock; creation alone reads nothing from the store.
        auto made = Notifications::create(api(), store, recorder.hooks(), clock);
        ASSERT_TRUE(made) << made.error().text;
        n = *made;
        ASSERT_TRUE(w.app().manage<Notifications>(n));
        // What the program's start reads off the main thread, read here.
        n->load_registration(w.app());
        // Loading may announce a status and logs a line; both are dropped here so every test
        // begins with empty records.
        recorder.take_statuses();
        lines();
    }

    // Signs in through the page command, just as the page does, and ends the test at once if the
    // component refuses.
    void sign_in(std::string_view token, std::string_view practitioner, std::string_view language = "nl")
    {
        auto call = w.call("notifications_signed_in", {{"registration", registration_json(token, practitioner, language)}});
        ASSERT_TRUE(call->ok) << call->error;
    }

    // The tokens of the deregistrations the service had.
    std::vector<std::string> deletions() const
    {
        // A deregistration without the token header shows as "(none)", so a missing header still
        // fails a comparison instead of vanishing from the list.
        std::vector<std::string> tokens;
        for (const auto& request : service.requests(endpoint::delete_desktop_device))
            tokens.push_back(request.header("x-desktop-device-token").value_or("(none)"));
        return tokens;
    }
    std::vector<testing::HttpRequest> polls() const { return service.requests(endpoint::next_desktop_pushes); }
    // The next poll's answer.
    void answer_poll(Answer answer) { service.script(endpoint::next_desktop_pushes, {std::move(answer)}); }
    // Wraps a list of messages and an unread count into the JSON body the poller reads, answered
    // as a success.
    void answer_poll(std::vector<nlohmann::json> messages, std::uint32_t unread)
    {
        answer_poll(Answer::json(nlohmann::json{{"messages", messages}, {"unread", unread}}.dump()));
    }

    // Runs the main loop (the poller asks the windows there) until done holds.
    bool until(const std::function<bool()>& done) { return w.backend().run_until(done, 20s); }

    // Takes, and so clears, the lines logged to this test's target.
    std::vector<std::string> lines() { return testing::take_messages(log_target); }

    // Declared first so it is destroyed last, after the app and the component that address it.
    FakeService service;
    testing::ManualClock clock;
    std::shared_ptr<testing::FakeCredentialStore> store = std::make_shared<testing::FakeCredentialStore>();
    std::shared_ptr<fakes::FakeToasts> toasts = std::make_shared<fakes::FakeToasts>();
    // Declared before w and n so it is destroyed after them, since the component's hooks point
    // into it.
    Recorder recorder;
    WebApp w;
    std::shared_ptr<Notifications> n;
};

TEST_F(NotificationsTest, StartsWithTheRegistrationStoredForTheApiBase)
{
    struct Case {
        std::optional<std::string> secret;
        std::optional<std::string> get_error;
        std::string_view status;
    };
    // Four stored states: nothing, a full registration, one with fields lacking, and a full one
    // behind a store whose read fails. Only the full readable entry counts as registered; the
    // others all report the empty status, whose showNames stays true.
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})"},
        {R"({"token":"t1","practitionerId":"p1","language":"fr"})", std::nullopt,
         R"({"registered":true,"practitionerId":"p1","language":"fr","showNames":true})"},
        {R"({"token":"t1"})", std::nullopt,
         R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})"},
        {R"({"token":"t1","practitionerId":"p1","language":"fr"})", "the store is locked",
         R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret.value_or("(none)"));
        // A fresh store per case, so its count of reads starts at zero and the check below proves
        // creation read nothing.
        auto fresh = std::make_shared<testing::FakeCredentialStore>();
        if (c.secret) {
            ASSERT_TRUE(fresh->set(platform::credential_service, stored_account(), *c.secret));
        }
        fresh->get_error = c.get_error;
        lines();
        auto made = Notifications::create(api(), fresh, recorder.hooks(), clock);
        ASSERT_TRUE(made);
        // Nothing is read before the start's threads read it.
        EXPECT_EQ(fresh->gets, 0);
        // Loading reports success exactly when the store read did not fail, even when it found
        // nothing or too little to use.
        EXPECT_EQ((*made)->load_registration(w.app()), !c.get_error);
        EXPECT_EQ(serialize_notifications_status((*made)->status(w.app())), c.status);
        // Registered is derived from the expected text: only a status serialized with
        // "registered":true contains "true," because showNames is the last field and its true is
        // followed by a brace.
        const bool registered = std::string_view(c.status).find("true,") != std::string_view::npos;
        std::vector<std::string> want;
        if (c.get_error)
            want.push_back("notifications registration not read: " + *c.get_error);
        want.push_back(fmt::format("notifications registered: {}", registered));
        EXPECT_EQ(lines(), want);
        // Whatever was there stays until a sign-in or a sign-out replaces it.
        EXPECT_EQ(fresh->secret(platform::credential_service, stored_account()), c.secret);
    }
    // Loading only reads the store; no case sends anything to the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(NotificationsTest, ARegistrationNotReadAtTheStartIsReadAgainUnlessAPageSaidOtherwise)
{
    const std::string earlier = R"({"token":"t1","practitionerId":"p1","language":"fr"})";
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        std::string_view status;
        std::optional<std::string> stored;
    };
    // The same unreadable entry, with the page doing nothing, signing in, or signing out while the
    // store still cannot be read.
    const Case cases[] = {
        {"nothing", [] {},
         R"({"registered":true,"practitionerId":"p1","language":"fr","showNames":true})", earlier},
        {"a sign-in", [this] { ASSERT_TRUE(n->signed_in(w.app(), Registration{"t2", "p2", "nl"})); },
         R"({"registered":true,"practitionerId":"p2","language":"nl","showNames":true})",
         R"({"token":"t2","practitionerId":"p2","language":"nl"})"},
        {"a sign-out", [this] { n->signed_out(w.app()); },
         R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<testing::FakeCredentialStore>();
        ASSERT_TRUE(store->set(platform::credential_service, stored_account(), earlier));
        store->get_error = "the keyring is locked";
        auto made = Notifications::create(api(), store, recorder.hooks(), clock);
        ASSERT_TRUE(made);
        n = *made;
        // A failed read leaves the component unregistered, and a second load while the store still
        // fails fails again.
        EXPECT_FALSE(n->load_registration(w.app()));
        EXPECT_FALSE(n->status(w.app()).registered);
        EXPECT_FALSE(n->load_registration(w.app()));
        // Runs while no read has succeeded; the store still accepts writes, so a sign-in stores t2
        // and a sign-out removes the entry.
        c.meanwhile();
        store->get_error.reset();
        recorder.take_statuses();
        lines();
        // Once the store reads, loading succeeds; the repeated call shows that loading again also
        // succeeds and changes nothing further.
        EXPECT_TRUE(n->load_registration(w.app()));
        EXPECT_TRUE(n->load_registration(w.app()));
        // The page's change wins over the earlier entry: after a sign-in the status is p2, after a
        // sign-out it is unregistered with nothing stored.
        EXPECT_EQ(serialize_notifications_status(n->status(w.app())), c.status);
        EXPECT_EQ(stored(), c.stored);
        // Only a registration read late is announced: a page's own change
        // was announced when it was made.
        const auto announced = recorder.take_statuses();
        if (std::string_view(c.what) == "nothing") {
            ASSERT_EQ(announced.size(), 1u);
            EXPECT_EQ(serialize_notifications_status(announced[0]), c.status);
            EXPECT_EQ(lines(), std::vector<std::string>{"notifications registration read, registered: true"});
        } else {
            EXPECT_TRUE(announced.empty());
            EXPECT_TRUE(lines().empty());
        }
    }
}

TEST_F(NotificationsTest, ASignInIsStoredHeldAndAnnouncedAndReplacesThePreviousDevice)
{
    make();
    // The first sign-in has no device to deregister.
    auto first = w.call("notifications_signed_in", {{"registration", registration_json("t1", "p1")}});
    // The call's value dumps with its keys sorted, while text is the component's own serialization
    // in field order; both describe the same status.
    EXPECT_EQ(answer(*first), R"({"language":"nl","practitionerId":"p1","registered":true,"showNames":true})");
    EXPECT_EQ(first->text, R"({"registered":true,"practitionerId":"p1","language":"nl","showNames":true})");
    EXPECT_EQ(stored(), R"({"token":"t1","practitionerId":"p1","language":"nl"})");
    EXPECT_EQ(lines(), std::vector<std::string>{"notifications signed in"});
    // One status is announced, with showNames true because the default settings hide names for no
    // one.
    EXPECT_EQ(recorder.take_statuses(), (std::vector<NotificationsStatus>{{true, "p1", "nl", true}}));
    EXPECT_TRUE(deletions().empty());

    // The same registration again changes nothing at all.
    const int sets = store->sets;
    // Sent as a three-element array, which the reader accepts in field order; it equals the held
    // registration, so no store write, log line, status or deregistration follows.
    auto again = w.call("notifications_signed_in", {{"registration", Json::array({"t1", "p1", "nl"})}});
    EXPECT_EQ(again->text, first->text);
    EXPECT_EQ(store->sets, sets);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(recorder.take_statuses().empty());
    EXPECT_TRUE(deletions().empty());

    // Only the language differs: the previous device is deregistered, with
    // its token even though it is the new one's.
    sign_in("t1", "p1", "fr");
    // Any change in the three fields counts as a new registration and is stored whole.
    EXPECT_EQ(stored(), R"({"token":"t1","practitionerId":"p1","language":"fr"})");
    EXPECT_EQ(deletions(), std::vector<std::string>{"t1"});
    EXPECT_EQ(lines(), std::vector<std::string>{"notifications signed in"});

    // A deregistration that fails is logged; the new registration stays.
    service.script(endpoint::delete_desktop_device, {HttpResponse::json(R"({"detail":"gone away"})", 502)});
    sign_in("t2", "p2", "en");
    // The second deregistration again targets t1, the device held just before this sign-in, not
    // the new t2.
    EXPECT_EQ(deletions(), (std::vector<std::string>{"t1", "t1"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "the previous notifications device was not deregistered: HTTP 502 gone away",
                           "notifications signed in"}));
    // The failed deregistration did not stop the new registration from being held and announced.
    EXPECT_EQ(n->current_registration(), (Registration{"t2", "p2", "en"}));
    EXPECT_EQ(recorder.take_statuses().back(), (NotificationsStatus{true, "p2", "en", true}));
}

TEST_F(NotificationsTest, ARegistrationOfTheWrongShapeGetsTheReadersText)
{
    make();
    struct Case { Json args; std::string_view want; };
    // The reader's messages pass through after a fixed prefix naming the argument and command;
    // only an absent key has its own wording. The array form must have exactly three elements, and
    // a string or null is refused as the wrong type.
    const Case cases[] = {
        {Json::object(), "command notifications_signed_in missing required key registration"},
        {{{"registration", {{"token", "t"}, {"practitionerId", "p"}}}}, "missing field `language`"},
        {{{"registration", {{"token", "t"}, {"practitionerId", "p"}, {"language", 3}}}},
         "invalid type: integer `3`, expected a string"},
        {{{"registration", Json::array({"t", "p"})}}, "invalid length 2, expected struct Registration with 3 elements"},
        {{{"registration", "t"}}, "invalid type: string \"t\", expected struct Registration"},
        {{{"registration", nullptr}}, "invalid type: null, expected struct Registration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(answer(*w.call("notifications_signed_in", c.args)),
                  fmt::format("error: invalid args `registration` for command `notifications_signed_in`: {}", c.want));
    }
    // No malformed registration reaches the store or becomes the held one.
    EXPECT_EQ(store->sets, 0);
    EXPECT_FALSE(n->current_registration());
}

TEST_F(NotificationsTest, ADeviceTokenThatCannotBeSentUnchangedIsRefused)
{
    make();
    // Tokens travel in a request header, as the poll test shows, so only non-empty visible ASCII
    // within a length limit is accepted; spaces anywhere, control bytes and bytes outside ASCII
    // are all refused with the same message.
    const std::string not_visible = "the device token cannot be sent: it holds a character that is not visible ASCII";
    struct Case { std::string token; std::string_view want; };
    const Case cases[] = {
        {"", "the device token cannot be sent: it is empty"},
        {"   ", not_visible},
        {" t1", not_visible},
        {"t1 ", not_visible},
        {"t\x01" "1", not_visible},
        {"t\xc3\xa9", not_visible},
        {std::string(5000, 't'), "the device token cannot be sent: it is too long"},
    };
    for (const auto& c : cases) {
        // Only the first ten characters are traced so the 5000-character case stays readable.
        SCOPED_TRACE(c.token.substr(0, 10));
        EXPECT_EQ(answer(*w.call("notifications_signed_in", {{"registration", registration_json(c.token, "p1")}})),
                  fmt::format("error: {}", c.want));
    }
    EXPECT_EQ(store->sets, 0);
    EXPECT_FALSE(n->current_registration());
    // A refused token stops before any store write or request, so not even a deregistration is
    // sent.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(NotificationsTest, ARegistrationTheStoreRefusesIsDeregisteredAndTheHeldOneStays)
{
    make();
    // Every refused sign-in logs this prefix followed by what became of the device the page had
    // just registered.
    const std::string not_kept = "notifications sign-in not kept: the registration was not stored (the keyring is locked); ";
    // Makes only the store write fail, for this one call, then clears the failure so later
    // sign-ins store normally.
    const auto refused_sign_in = [&](std::string_view token, std::string_view practitioner, std::string_view language) {
        store->set_error = "the keyring is locked";
        auto call = w.call("notifications_signed_in", {{"registration", registration_json(token, practitioner, language)}});
        store->set_error.reset();
        return answer(*call);
    };

    // Nothing held: the device the page made goes at once.
    EXPECT_EQ(refused_sign_in("t0", "p1", "nl"), "error: the keyring is locked");
    // With nothing held, the new device t0 is deregistered at once so it does not linger unused on
    // the service.
    EXPECT_EQ(deletions(), std::vector<std::string>{"t0"});
    EXPECT_EQ(lines(), std::vector<std::string>{not_kept + "the device was deregistered"});
    EXPECT_FALSE(n->current_registration());
    EXPECT_EQ(stored(), std::nullopt);

    sign_in("t1", "p1");
    recorder.take_statuses();
    lines();
    struct Case { std::string_view name, token, language; std::optional<Answer> deletion; std::vector<std::string> deleted; std::string logged; };
    // A new device is deregistered, and a failed deregistration changes only the log line; a
    // refused sign-in that reuses the held token t1 is not deregistered, since that would cut off
    // the registration that stays.
    const Case cases[] = {
        {"another device", "t2", "nl", std::nullopt, {"t2"}, "the device was deregistered"},
        {"the service gone meanwhile", "t3", "nl", Answer(503), {"t3"}, "the device was not deregistered (HTTP 503)"},
        // The held registration uses that device: it stays registered.
        {"the held device", "t1", "fr", std::nullopt, {}, "the device is still in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the deregistrations made by this case are compared, by slicing from the count taken
        // before it.
        const auto before = deletions().size();
        if (c.deletion)
            service.script(endpoint::delete_desktop_device, {*c.deletion});
        EXPECT_EQ(refused_sign_in(c.token, "p2", c.language), "error: the keyring is locked");
        auto deleted = deletions();
        EXPECT_EQ(std::vector<std::string>(deleted.begin() + before, deleted.end()), c.deleted);
        EXPECT_EQ(lines(), std::vector<std::string>{not_kept + c.logged});
        // After each refusal the held registration and the stored entry are unchanged, and the
        // status hook hears nothing.
        EXPECT_EQ(n->current_registration(), (Registration{"t1", "p1", "nl"}));
        EXPECT_EQ(stored(), R"({"token":"t1","practitionerId":"p1","language":"nl"})");
        EXPECT_TRUE(recorder.take_statuses().empty());
    }
    // The held device itself was never deregistered.
    EXPECT_EQ(deletions(), (std::vector<std::string>{"t0", "t2", "t3"}));
}

TEST_F(NotificationsTest, ASignOutForgetsClearsTheBadgeAndDeregisters)
{
    make();
    // Nothing registered: nothing happens, and the page gets null.
    EXPECT_EQ(answer(*w.call("notifications_signed_out")), "null");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(recorder.take_statuses().empty());
    EXPECT_TRUE(recorder.take_badges().empty());

    sign_in("t1", "p1");
    lines();
    recorder.take_statuses();
    // A sign-out removes the stored entry, deregisters the held token, sets the badge to zero and
    // announces the default status, which is unregistered with showNames true.
    EXPECT_EQ(answer(*w.call("notifications_signed_out")), "null");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(deletions(), std::vector<std::string>{"t1"});
    EXPECT_EQ(recorder.take_badges(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(recorder.take_statuses(), std::vector<NotificationsStatus>{{}});
    EXPECT_EQ(lines(), std::vector<std::string>{"notifications signed out"});
    EXPECT_EQ(answer(*w.call("notifications_status")),
              R"({"language":null,"practitionerId":null,"registered":false,"showNames":true})");

    // The service cannot be told: the device is forgotten here all the same.
    sign_in("t2", "p1");
    lines();
    // The next deregistration fails with 503 and no body, so the log line carries only the status
    // code.
    service.script(endpoint::delete_desktop_device, {503});
    EXPECT_EQ(answer(*w.call("notifications_signed_out")), "null");
    EXPECT_EQ(lines(), (std::vector<std::string>{"notifications device not deregistered (HTTP 503); forgotten here",
                                                 "notifications signed out"}));
    EXPECT_FALSE(n->current_registration());
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(NotificationsTest, ASignOutNeverWaitsForTheStoreAndWhatItRemovedNeverComesBack)
{
    // The program's store: a Secret Service that has not answered, behind
    // the removals that last.
    testing::TempFolder folder;
    auto hanging = std::make_shared<testing::HangingStore>();
    hanging->put(platform::credential_service, stored_account(), R"({"token":"t1","practitionerId":"p1","language":"fr"})");
    // The removals ledger is a file under the temp folder; while it exists a removal is still owed
    // to the hanging store.
    const auto ledger = folder.path() / "Zelmar" / platform::credential_removals_file;
    // Wraps the hanging store in one that notes removals in the ledger, so a removal can be
    // recorded without waiting for the hanging store to answer.
    auto program_store = platform::make_lasting_removals_store(hanging, ledger, clock);
    auto made = Notifications::create(api(), program_store, recorder.hooks(), clock);
    ASSERT_TRUE(made);
    n = *made;
    ASSERT_TRUE(w.app().manage<Notifications>(n));
    std::atomic<bool> loaded = false;
    // The start's read runs on its own thread because it blocks until the hanging store opens.
    std::jthread start_read([&] { loaded = n->load_registration(w.app()); });

    // A sign-in waits for the store; a sign-out meanwhile is not held up by
    // it, and wins.
    std::optional<Result<NotificationsStatus>> signed_in;
    std::jthread sign_in([&] { signed_in = n->signed_in(w.app(), Registration{"t2", "p2", "nl"}); });
    // Waits up to about twenty seconds for the sign-in's write to reach the hanging store, which
    // shows the sign-in is now blocked inside it.
    for (int i = 0; i < 2000 && hanging->sets == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hanging->sets, 1);
    // Runs on the test thread while both other threads are blocked in the store; the test would
    // hang here if the sign-out waited for the store.
    n->signed_out(w.app());
    EXPECT_FALSE(n->current_registration());
    // The owed removal has been written to the ledger.
    EXPECT_TRUE(std::filesystem::exists(ledger));

    // The store answers: the start's late read finds the entry noted for
    // removal, the sign-in that was overtaken leaves nothing behind, and the
    // entry goes.
    hanging->open();
    // Both threads can finish only after open lets the hanging store answer.
    start_read.join();
    sign_in.join();
    // The late read counts as a successful load even though what it found is not taken up.
    EXPECT_TRUE(loaded);
    ASSERT_TRUE(signed_in && *signed_in);
    // The overtaken sign-in still returns a status, and that status is unregistered, so its caller
    // hears what is now true.
    EXPECT_FALSE((*signed_in)->registered);
    EXPECT_FALSE(n->current_registration());
    // The ledger goes once its removal has reached the store, which happens in the background, so
    // the test waits up to about twenty seconds for it.
    for (int i = 0; i < 2000 && std::filesystem::exists(ledger); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(ledger));
    EXPECT_EQ(hanging->secret(platform::credential_service, stored_account()), std::nullopt);
    EXPECT_TRUE(deletions().empty()) << "no device was held to deregister";
    // Nothing polls for it.
    EXPECT_TRUE(service.requests(endpoint::next_desktop_pushes).empty());
}

TEST_F(NotificationsTest, HiddenNamesAreKeptPerPractitionerInTheSettings)
{
    // The settings start with p1 listed twice, so the test can show that showing names removes
    // every copy.
    make({.names_hidden_for = {"p1", "other", "p1"}});
    // Changing names needs a held practitioner; the call with a string shows the argument is
    // type-checked with the reader's message.
    EXPECT_EQ(answer(*w.call("set_notification_names", {{"show", false}})), "error: not signed in");
    EXPECT_EQ(answer(*w.call("set_notification_names", {{"show", "no"}})),
              "error: invalid args `show` for command `set_notification_names`: invalid type: string \"no\", "
              "expected a boolean");

    sign_in("t1", "p1");
    recorder.take_statuses();
    // p1 is in the hidden list, so its status reports showNames false from the start.
    EXPECT_EQ(answer(*w.call("notifications_status")),
              R"({"language":"nl","practitionerId":"p1","registered":true,"showNames":false})");

    // Shown: every copy goes.
    EXPECT_EQ(answer(*w.call("set_notification_names", {{"show", true}})),
              R"({"language":"nl","practitionerId":"p1","registered":true,"showNames":true})");
    // Each successful change is saved; saves records every settings value written, and the last
    // holds only other, with both p1 entries gone.
    EXPECT_EQ(w.test.saves.back().names_hidden_for, std::vector<std::string>{"other"});
    // Hidden twice: the id is there once, at the end.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(answer(*w.call("set_notification_names", {{"show", false}})),
                  R"({"language":"nl","practitionerId":"p1","registered":true,"showNames":false})");
    EXPECT_EQ(w.test.saves.back().names_hidden_for, (std::vector<std::string>{"other", "p1"}));
    // Every successful call announces its status, even the second hide, which left the list as it
    // was.
    EXPECT_EQ(recorder.take_statuses(), (std::vector<NotificationsStatus>{
                                            {true, "p1", "nl", true}, {true, "p1", "nl", false}, {true, "p1", "nl", false}}));

    // A save that fails: the page hears why, the change stays in memory, and
    // nothing is announced.
    w.test.save_failure = "No space left on device";
    // The save failure's text becomes the page's error.
    EXPECT_EQ(answer(*w.call("set_notification_names", {{"show", true}})), "error: No space left on device");
    // The in-memory settings already hold the change even though writing it failed.
    EXPECT_EQ(w.test.settings_state->snapshot().names_hidden_for, std::vector<std::string>{"other"});
    EXPECT_TRUE(recorder.take_statuses().empty());
}

// --- the notifications thread

class PollerTest : public NotificationsTest {
protected:
    // Started without a registration, the thread is in its wait for one.
    void start(Settings settings = {})
    {
        // Builds the component with the given settings, starts its thread, then waits for the
        // first sleep, which is the wait for a registration, so each test starts from a known
        // point.
        make(std::move(settings));
        ASSERT_TRUE(n->start(w.app()));
        ASSERT_TRUE(slept(1));
    }
    // The poller has begun this many sleeps in all.
    bool slept(std::size_t count)
    {
        // Counts sleeps begun on the manual clock; a sleep is recorded when it starts, not when it
        // ends.
        return until([&] { return clock.sleeps().size() >= count; });
    }
    bool polled(std::size_t count)
    {
        return until([&] { return polls().size() >= count; });
    }
    // After a poll that the service answered at once, the thread waits out
    // the rest of the second since that poll began; the test lets it pass.
    bool second_passes()
    {
        // m_paced counts the pacing sleeps this helper has already let pass, so each call waits
        // for one more of them and then advances the clock by exactly long_poll_spacing.
        if (!until([&] { return clock.sleeps_of(long_poll_spacing) > m_paced; }))
            return false;
        ++m_paced;
        clock.advance(long_poll_spacing);
        return true;
    }

private:
    std::size_t m_paced = 0;
};

TEST_F(PollerTest, WaitsForARegistrationThenPollsWithItsToken)
{
    start();
    // The wait for a registration is an hour on the manual clock, which never moves here; only a
    // sign-in can end it.
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>{3600s});
    EXPECT_TRUE(polls().empty());

    // The sign-in ends the wait at once.
    sign_in("t1", "p1");
    ASSERT_TRUE(polled(1));
    auto poll = polls()[0];
    EXPECT_EQ(poll.method, "GET");
    // The poll asks the service to hold it open for up to 25 seconds.
    EXPECT_EQ(poll.target, "/api/v1/comms/desktop-devices/me/next?wait=25");
    EXPECT_EQ(poll.header("x-desktop-device-token"), "t1");
    // No further sleep began: the sign-in woke the hour's wait instead of letting it run out.
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(PollerTest, EveryMessageBecomesAToastWithTheNamesAsThePractitionerWants)
{
    // Names are hidden for p1, so these toasts use the body without the name.
    start({.names_hidden_for = {"p1"}});
    sign_in("t1", "p1");
    answer_poll({push("n1", "/messages/1"), push("n2", "/agenda?day=2")}, 5);
    ASSERT_TRUE(until([&] { return recorder.badge_count() >= 1; }));
    EXPECT_EQ(recorder.take_badges(), std::vector<std::uint32_t>{5}) << "messages came, so the badge is set";
    ASSERT_TRUE(second_passes());

    // Toast ids count up from 1 in message order, and routes maps each id to its message's path
    // for a later click.
    ASSERT_EQ(toasts->shown.size(), 2u);
    EXPECT_EQ(toasts->shown[0].id, 1u);
    EXPECT_EQ(toasts->shown[0].title, "Message n1");
    EXPECT_EQ(toasts->shown[0].body, "A patient wrote n1");
    EXPECT_EQ(toasts->shown[1].id, 2u);
    EXPECT_EQ(toasts->shown[1].body, "A patient wrote n2");
    EXPECT_EQ(n->routes().find(1), "/messages/1");
    EXPECT_EQ(n->routes().find(2), "/agenda?day=2");
    auto logged = lines();
    // Only the last two lines are compared because the sign-in logged before them.
    EXPECT_EQ(std::vector<std::string>(logged.end() - 2, logged.end()),
              (std::vector<std::string>{"notification n1", "notification n2"}));

    // The practitioner shows the names again: the next batch has them.
    ASSERT_TRUE(w.call("set_notification_names", {{"show", true}})->ok);
    answer_poll({push("n3")}, 6);
    ASSERT_TRUE(until([&] { return recorder.badge_count() >= 1; }));
    ASSERT_EQ(toasts->shown.size(), 3u);
    EXPECT_EQ(toasts->shown[2].id, 3u);
    EXPECT_EQ(toasts->shown[2].title, "Message n3");
    EXPECT_EQ(toasts->shown[2].body, "Émile Dubois wrote n3");
    // The answers came at once: each next poll waits for a second since the
    // one before began, and for nothing else.
    ASSERT_TRUE(slept(3));
    // The hour's wait, then one full second of pacing after each of the two batches, since the
    // clock had not moved while they were answered.
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{3600s, 1s, 1s}));
}

TEST_F(PollerTest, AnAnswerWithNothingNewKeepsTheBadgeWhileAWindowIsInView)
{
    start();
    sign_in("t1", "p1");
    struct Case { bool visible, minimized; std::optional<std::uint32_t> badge; };
    // An answer with nothing new leaves the badge only while the main window is both visible and
    // not minimized; when minimized or hidden, the unread count 3 is set.
    const Case cases[] = {
        {true, false, std::nullopt},
        {true, true, 3u},
        {false, false, 3u},
    };
    // The sign-in has already made one poll.
    std::size_t polls = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("visible {} minimized {}", c.visible, c.minimized));
        w.main->visible = c.visible;
        w.main->minimized = c.minimized;
        answer_poll({}, 3);
        // The next poll shows that the answer was dealt with.
        ASSERT_TRUE(second_passes());
        ASSERT_TRUE(polled(++polls));
        EXPECT_EQ(recorder.take_badges(), c.badge ? std::vector<std::uint32_t>{*c.badge} : std::vector<std::uint32_t>{});
    }
    // A window whose visibility cannot be had does not count; one whose
    // minimised state cannot be had does.
    w.main->visible = true;
    w.main->minimized = false;
    // With visibility unreadable the window counts as out of view, so even a count of 0 is set.
    w.main->failures["is_visible"] = "gone";
    answer_poll({}, 0);
    ASSERT_TRUE(second_passes());
    ASSERT_TRUE(polled(++polls));
    EXPECT_EQ(recorder.take_badges(), std::vector<std::uint32_t>{0});
    // With only the minimized state unreadable and the window visible, it counts as in view and
    // the badge is left alone.
    w.main->failures = {{"is_minimized", "gone"}};
    answer_poll({}, 4);
    ASSERT_TRUE(second_passes());
    ASSERT_TRUE(polled(++polls));
    EXPECT_TRUE(recorder.take_badges().empty());
    // Answers with no messages never show a toast.
    EXPECT_TRUE(toasts->shown.empty());
}

// A service that answers every poll at once is polled once a second; a long
// poll that it held is followed at once, and so is a new registration.
TEST_F(PollerTest, PollsStartASecondApartAtMost)
{
    start();
    sign_in("t1", "p1");
    ASSERT_TRUE(polled(1));
    // Answered at once with the clock unmoved, the thread sleeps the whole second before the next
    // poll.
    answer_poll({}, 0);
    ASSERT_TRUE(slept(2));
    EXPECT_EQ(clock.sleeps().back(), 1s);
    EXPECT_EQ(polls().size(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(polled(2));

    // Held 25 s, as a long poll is: the next poll follows at once.
    clock.advance(25s);
    answer_poll({push("n1")}, 1);
    ASSERT_TRUE(polled(3));
    EXPECT_EQ(clock.sleeps().size(), 2u);

    // Held 400 ms: the next waits 600 ms, unless a sign-in ends the wait.
    clock.advance(400ms);
    answer_poll({}, 1);
    ASSERT_TRUE(slept(3));
    EXPECT_EQ(clock.sleeps().back(), 600ms);
    sign_in("t2", "p2");
    ASSERT_TRUE(polled(4));
    EXPECT_EQ(polls()[3].header("x-desktop-device-token"), "t2");
    // The sign-in cut the 600 ms sleep short, so no further sleep began before the fourth poll.
    EXPECT_EQ(clock.sleeps().size(), 3u);
    EXPECT_EQ(toasts->shown.size(), 1u);
}

TEST_F(PollerTest, FailedPollsBackOffFromTwoSecondsDoublingToAMinute)
{
    start();
    sign_in("t1", "p1");
    // Each failure doubles the wait from two seconds, held at 60: doubling 32 gives 64, which is
    // capped to 60 and stays there.
    const int waits[] = {2, 4, 8, 16, 32, 60, 60};
    std::size_t sleeps = 1;
    for (int wait : waits) {
        answer_poll(HttpResponse::text("<html>bad gateway</html>", 502));
        ASSERT_TRUE(slept(++sleeps));
        EXPECT_EQ(clock.sleeps().back(), std::chrono::seconds(wait));
        EXPECT_EQ(lines().back(), fmt::format("notifications poll failed: HTTP 502; again in {}s", wait));
        // The clock moves by the whole wait so the thread wakes and polls again.
        clock.advance(std::chrono::seconds(wait));
    }
    // One good answer brings the next wait back to 2 s.
    answer_poll({}, 0);
    answer_poll(HttpResponse::json(R"({"detail":"maintenance"})", 503));
    // The success's one-second pacing passes; it counts as one sleep, hence the extra increment
    // below.
    ASSERT_TRUE(second_passes());
    ++sleeps;
    ASSERT_TRUE(slept(++sleeps));
    // The good answer reset the back-off, so the 503 waits the first step again rather than 60 s.
    EXPECT_EQ(clock.sleeps().back(), 2s);
    EXPECT_EQ(lines().back(), "notifications poll failed: HTTP 503 maintenance; again in 2s");
}

TEST_F(PollerTest, ABatchWithOneBadMessageIsDroppedWholeAndBacksOff)
{
    start();
    sign_in("t1", "p1");
    auto bad = push("n2");
    // Removing one field the poller needs makes the whole answer unreadable.
    bad.erase("body_without_name");
    answer_poll(HttpResponse::json(nlohmann::json{{"messages", {push("n1"), bad}}, {"unread", 2}}.dump()));
    ASSERT_TRUE(slept(2));
    EXPECT_EQ(clock.sleeps().back(), 2s);
    auto last = lines().back();
    // The reader's message sits between these parts, so only the start and end are checked.
    EXPECT_TRUE(last.starts_with("notifications poll failed: no answer: ")) << last;
    EXPECT_TRUE(last.ends_with("; again in 2s")) << last;
    // Not even the valid first message is shown, and the badge is left untouched.
    EXPECT_TRUE(toasts->shown.empty());
    EXPECT_TRUE(recorder.take_badges().empty());
}

TEST_F(PollerTest, ADeviceTheServiceNoLongerKnowsIsForgotten)
{
    start();
    sign_in("t1", "p1");
    recorder.take_statuses();
    // A 401 is how the service says it no longer knows the token.
    answer_poll(HttpResponse::json(R"({"detail":"unknown device"})", 401));
    // Forgotten, the thread waits for a new registration.
    ASSERT_TRUE(slept(2));
    // Back to the hour's wait for a new registration.
    EXPECT_EQ(clock.sleeps().back(), 3600s);
    EXPECT_EQ(lines().back(), "notifications device no longer valid; forgotten");
    EXPECT_FALSE(n->current_registration());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(recorder.take_badges(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(recorder.take_statuses(), std::vector<NotificationsStatus>{{}});
    // No deregistration is sent for a device the service itself refused.
    EXPECT_TRUE(deletions().empty());
}

TEST_F(PollerTest, ASignInDuringABackOffEndsTheWaitAndTheNextFailureWaitsLonger)
{
    start();
    sign_in("t1", "p1");
    answer_poll(HttpResponse::text("", 500));
    ASSERT_TRUE(slept(2));
    ASSERT_EQ(clock.sleeps().back(), 2s);

    // The sign-in cuts the 2 s back-off short and the thread polls with the new token at once.
    sign_in("t2", "p2");
    ASSERT_TRUE(polled(2));
    EXPECT_EQ(polls()[1].header("x-desktop-device-token"), "t2");
    answer_poll(HttpResponse::text("", 500));
    ASSERT_TRUE(slept(3));
    // The new registration does not reset the back-off: the next failure waits 4 s.
    EXPECT_EQ(clock.sleeps().back(), 4s);
}

TEST_F(PollerTest, ASignOutIsNotHeldUpByAStalledPollWhoseAnswerIsDropped)
{
    start();
    sign_in("t1", "p1");
    ASSERT_TRUE(polled(1));
    // The service holds the poll open and never answers it.
    auto call = w.call("notifications_signed_out");
    EXPECT_EQ(answer(*call), "null");
    // The sign-out returns and deregisters t1 while that poll is still open.
    EXPECT_EQ(deletions(), std::vector<std::string>{"t1"});
    // The poll was given up at once (the service would hold it for 25 s,
    // the client wait 40 s), and the thread waits for a registration.
    ASSERT_TRUE(slept(2));
    EXPECT_EQ(clock.sleeps().back(), 3600s);
    // No second poll was made after the open one was given up.
    EXPECT_EQ(polls().size(), 1u);
    EXPECT_TRUE(toasts->shown.empty());
    EXPECT_TRUE(lines().back() == "notifications signed out");
}

TEST_F(PollerTest, AToastThatCannotBeShownIsLoggedAndItsBatchGoesOn)
{
    start();
    // Every toast show fails with this text from here on.
    toasts->failure = "org.freedesktop.Notifications was not provided by any .service files";
    sign_in("t1", "p1");
    answer_poll({push("n1"), push("n2")}, 2);
    ASSERT_TRUE(until([&] { return recorder.badge_count() >= 1; }));
    // The badge is set even though no toast could be shown.
    EXPECT_EQ(recorder.take_badges(), std::vector<std::uint32_t>{2});
    auto logged = lines();
    EXPECT_EQ(std::vector<std::string>(logged.end() - 4, logged.end()),
              (std::vector<std::string>{
                  "notification n1",
                  "notification not shown: org.freedesktop.Notifications was not provided by any .service files",
                  "notification n2",
                  "notification not shown: org.freedesktop.Notifications was not provided by any .service files"}));
    // Routes are kept for toasts that failed to show as well.
    EXPECT_EQ(n->routes().size(), 2u);
    // Polling goes on.
    ASSERT_TRUE(second_passes());
    ASSERT_TRUE(polled(2));
}

TEST_F(PollerTest, AClickOnAToastOpensItsPageOfTheSite)
{
    start();
    sign_in("t1", "p1");
    // Three paths: one with a query, one starting with two slashes, and a plain one used below for
    // the open failure.
    answer_poll({push("n1", "/messages/7?tab=all"), push("n2", "//evil.example/x"), push("n3", "/n3")}, 3);
    ASSERT_TRUE(until([&] { return toasts->shown.size() == 3; }));
    // Clicks are passed to the component's action handler as the program passes them.
    toasts->on_action([app = w.app(), n = n](const framework::ToastActivation& activation) {
        on_notification_action(app, *n, activation);
    });
    lines();

    struct Case { framework::ToastActivation activation; std::vector<std::string> opened, logged; };
    // Only a "tap" on a known id opens, resolved against the site's origin; another action, an
    // absent id or an unknown id does nothing and logs nothing, and the two-slash path is refused
    // with a log line.
    const Case cases[] = {
        {{"tap", 1}, {"https://app.zelmar.be/messages/7?tab=all"}, {}},
        // A second click opens it again.
        {{"tap", 1}, {"https://app.zelmar.be/messages/7?tab=all"}, {}},
        {{"reply", 1}, {}, {}},
        {{"tap", std::nullopt}, {}, {}},
        {{"tap", 99}, {}, {}},
        {{"tap", 2}, {}, {"notification route refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activation.action_id);
        ASSERT_TRUE(toasts->activate(c.activation));
        EXPECT_EQ(recorder.take_opened(), c.opened);
        EXPECT_EQ(lines(), c.logged);
    }
    // From here the open hook fails; the address is still asked for, and the failure is logged
    // with its text.
    recorder.open_failure = "window w1: the display is gone";
    ASSERT_TRUE(toasts->activate({"tap", 3}));
    EXPECT_EQ(recorder.take_opened(), std::vector<std::string>{"https://app.zelmar.be/n3"});
    EXPECT_EQ(lines(), std::vector<std::string>{"notification window not opened: window w1: the display is gone"});
}

// A toast service that keeps each toast's show waiting until the test lets it
// go; what the test needs of it after that lives apart from it.
struct ToastGate {
    // showing is set by show once it starts waiting; released is set by the test to let it return.
    std::mutex mutex;
    std::condition_variable changed;
    bool showing = false;
    bool released = false;
};

// A toast service whose show blocks on the gate; it holds the gate by shared pointer so the test
// can still release it after the service itself is dropped.
class HeldToasts final : public framework::Toasts {
public:
    explicit HeldToasts(std::shared_ptr<ToastGate> gate) : m_gate(std::move(gate)) {}

    // Marks showing and notifies before waiting, so the test can see the poller inside show; the
    // wait predicate also covers a release that came first and spurious wakeups.
    Status show(const framework::Toast&) override
    {
        std::unique_lock lock(m_gate->mutex);
        m_gate->showing = true;
        m_gate->changed.notify_all();
        m_gate->changed.wait(lock, [&] { return m_gate->released; });
        return ok();
    }
    void on_action(std::function<void(const framework::ToastActivation&)> handler) override
    {
        // Keeps the click handler, and with it whatever the handler captured, until this service
        // is destroyed.
        m_handler = std::move(handler);
    }

private:
    std::shared_ptr<ToastGate> m_gate;
    std::function<void(const framework::ToastActivation&)> m_handler;
};

TEST(NotificationsEnd, TheApplicationEndingWhileAToastIsShownLeavesTheThreadNothingToTouch)
{
    FakeService service;
    testing::ManualClock clock;
    Recorder recorder;
    WebApp w;
    auto gate = std::make_shared<ToastGate>();
    auto toasts = std::make_shared<HeldToasts>(gate);
    ASSERT_TRUE(w.app().manage<framework::Toasts>(toasts));
    {
        // Built in a nested scope so the test keeps no pointer to the component; only the app and
        // the click handler hold it afterwards.
        auto made = Notifications::create(service.base(), std::make_shared<testing::FakeCredentialStore>(),
                                          recorder.hooks(), clock);
        ASSERT_TRUE(made);
        auto n = *made;
        ASSERT_TRUE(w.app().manage<Notifications>(n));
        // As at set-up, the click handler holds the component.
        toasts->on_action([app = w.app(), n](const framework::ToastActivation& activation) {
            on_notification_action(app, *n, activation);
        });
        ASSERT_TRUE(n->signed_in(w.app(), {"t1", "p1", "nl"}));
        // Signed in before start, so the thread polls at once instead of waiting an hour.
        ASSERT_TRUE(n->start(w.app()));
    }
    // Drops the test's own hold on the toast service, leaving only the app's.
    toasts.reset();
    // Counts holders of the settings now; the test expects two fewer once the app is shut down and
    // the thread has exited.
    const long settings_users = w.test.settings_state.use_count();
    service.script(endpoint::next_desktop_pushes,
                   {Answer::json(nlohmann::json{{"messages", {push("n1")}}, {"unread", 1}}.dump())});
    {
        std::unique_lock lock(gate->mutex);
        // Waits up to a minute until the poller is blocked inside show with the message.
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->showing; }));
    }

    // The application ends: the toast service, and with its click handler the
    // component, now go with the toast the thread is showing.
    w.app().core()->shutdown();
    // Clears any badge set before shutdown, so only one set after the component went would be
    // seen.
    recorder.take_badges();
    {
        std::lock_guard lock(gate->mutex);
        // Released under the mutex and then notified, so the waiting show cannot miss it.
        gate->released = true;
    }
    gate->changed.notify_all();
    // The thread is done once it has let go of what it took at its start (the
    // registry's hold on the settings went with the application).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls for up to a minute, since the thread exits on its own time after show returns.
    while (w.test.settings_state.use_count() > settings_users - 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(w.test.settings_state.use_count(), settings_users - 2);
    EXPECT_TRUE(recorder.take_badges().empty()) << "nothing is told after the component went";
}

TEST(NotificationRules, BackOffAndBadge)
{
    std::vector<int> waits;
    // Walks the back-off from its first value through eight steps.
    for (auto backoff = first_backoff; waits.size() < 8; backoff = next_backoff(backoff))
        waits.push_back(static_cast<int>(backoff.count()));
    EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));

    // With a first argument of 0 and the third true, nothing is set; with the third false the
    // second is returned, even when it is 0; with a first argument of 1 the second is returned
    // even when the third is true, as in the poller tests where messages, or a window out of view,
    // set the badge.
    EXPECT_EQ(badge_after_batch(0, 4, true), std::nullopt);
    EXPECT_EQ(badge_after_batch(0, 4, false), 4u);
    EXPECT_EQ(badge_after_batch(0, 0, false), 0u);
    EXPECT_EQ(badge_after_batch(1, 4, true), 4u);
}

}  // namespace
}  // namespace zelmar::notifications
