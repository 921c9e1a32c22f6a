// The plug-in services' Linux forms against real peers: a notification
// server and a file manager on the private session bus, GTK dialogs under
// Xvfb, and desktop entries that GIO launches.

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fakes/temp_folder.h"
#include "framework/gtk/desktop_services.h"
#include "gtk/gtk_harness.h"
#include "support/fake_desktop_bus.h"

namespace zelmar::testing {
namespace {

using framework::MessageDialog;
using framework::MessageKind;
using framework::Toast;
using framework::ToastActivation;

TEST(NotifyToasts, ShowsToastsEscapedForMarkupAndReportsAClickAsTap)
{
    // The fake server advertises "body-markup", so the service escapes the body for markup.
    FakeNotificationServer server({"body", "body-markup", "actions"});
    auto toasts = framework::gtk::make_notify_toasts("Zelmar");
    ASSERT_TRUE(toasts) << toasts.error().text;

    std::mutex mutex;
    std::vector<ToastActivation> activations;
    std::vector<std::thread::id> threads;
    (*toasts)->on_action([&](const ToastActivation& activation) {
        std::lock_guard lock(mutex);
        activations.push_back(activation);
        threads.push_back(std::this_thread::get_id());
    });

    auto shown = (*toasts)->show(Toast{7, "New message", "Dr. <Janssens> & co"});
    ASSERT_TRUE(shown) << shown.error().text;
    ASSERT_TRUE(server.wait_for(1));
    auto notification = server.notifications().at(0);
    EXPECT_EQ(notification.app_name, "Zelmar");
    EXPECT_EQ(notification.summary, "New message");
    // Each markup character is replaced by its entity: < becomes &lt;, > becomes &gt; and &
    // becomes &amp;.
    EXPECT_EQ(notification.body, "Dr. &lt;Janssens&gt; &amp; co");
    ASSERT_GE(notification.actions.size(), 2u);
    // Actions travel over the bus as identifier/label pairs. So there are at least two entries,
    // and the first identifier is "default".
    EXPECT_EQ(notification.actions[0], "default");

    // An id the program never showed is not ours, and libnotify drops an
    // action that the toast does not have (with a warning of its own).
    server.invoke(notification.id + 100, "default");
    server.invoke(notification.id, "other");
    server.invoke(notification.id, "default");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return !activations.empty();
    }));
    // Gives the two ignored invocations time to arrive. Finding exactly one activation afterwards
    // shows that both were dropped.
    pump_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(activations.size(), 1u);
    // The server's "default" action reaches the program as "tap", carrying the program's toast id
    // 7 rather than the server's id.
    EXPECT_EQ(activations[0].action_id, "tap");
    EXPECT_EQ(activations[0].toast_id, 7u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

// A server that never reports a toast closed does not make the program keep
// every toast of the run: the 200 last stay clickable, older ones are let go.
TEST(NotifyToasts, KeepsTheLast200ToastsOfAServerThatNeverClosesThem)
{
    FakeNotificationServer server({"body", "actions"});
    auto toasts = framework::gtk::make_notify_toasts("Zelmar");
    ASSERT_TRUE(toasts) << toasts.error().text;
    std::mutex mutex;
    std::vector<std::uint32_t> clicked;
    (*toasts)->on_action([&](const ToastActivation& activation) {
        std::lock_guard lock(mutex);
        clicked.push_back(activation.toast_id.value_or(0));
    });

    // 201 is one more than the 200 toasts kept, so toast 1 is the one let go.
    constexpr std::uint32_t count = 201;
    for (std::uint32_t id = 1; id <= count; ++id)
        ASSERT_TRUE((*toasts)->show(Toast{id, "Title", fmt::format("message {}", id)}));
    ASSERT_TRUE(server.wait_for(count));
    std::map<std::uint32_t, std::uint32_t> server_id;  // by toast id
    for (const auto& notification : server.notifications())
        server_id[std::stoul(notification.body.substr(notification.body.find(' ') + 1))] = notification.id;
    // All 201 notifications arrived with distinct toast ids.
    ASSERT_EQ(server_id.size(), count);

    // The server reports clicks in order, so the first toast's would come first.
    for (std::uint32_t id : {1u, 2u, count})
        server.invoke(server_id.at(id), "default");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return clicked.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    // Toast 1's click is dropped, so only 2 and 201 arrive, in the server's order.
    EXPECT_EQ(clicked, (std::vector<std::uint32_t>{2, count}));
}

TEST(NotifyToasts, LeavesTheBodyAsItIsWhereTheServerReadsPlainText)
{
    // This server does not advertise "body-markup", so the body is sent as it is and not escaped.
    FakeNotificationServer server({"body", "actions"});
    auto toasts = framework::gtk::make_notify_toasts("Zelmar");
    ASSERT_TRUE(toasts) << toasts.error().text;
    ASSERT_TRUE((*toasts)->show(Toast{1, "Title", "a < b & c"}));
    ASSERT_TRUE(server.wait_for(1));
    EXPECT_EQ(server.notifications().at(0).body, "a < b & c");
}

TEST(NotifyToasts, WithoutANotificationServerShowFailsWithTheDesktopsText)
{
    // No FakeNotificationServer is running. Creating the service still succeeds, but show fails
    // with the desktop's error, which names the notifications bus name.
    auto toasts = framework::gtk::make_notify_toasts("Zelmar");
    ASSERT_TRUE(toasts) << toasts.error().text;
    auto shown = (*toasts)->show(Toast{1, "Title", "body"});
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().text.find("org.freedesktop.Notifications"), std::string::npos) << shown.error().text;
}

class GtkDialogsTest : public ::testing::Test {
protected:
    // gtk_init_check returns false when no display can be opened, and the assert then stops the
    // test.
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    // Walks the toplevel windows and returns the last visible message dialog whose title matches,
    // or nullptr. Only the list is freed; the widgets are not.
    GtkMessageDialog* find_dialog(const std::string& title)
    {
        GtkMessageDialog* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
                title == gtk_window_get_title(GTK_WINDOW(w->data)))
                found = GTK_MESSAGE_DIALOG(w->data);
        g_list_free(windows);
        return found;
    }

    std::string button_label(GtkMessageDialog* dialog, int response)
    {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        // An empty string means no button has that response.
        return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
    }

    // One dialogs service is shared by all the cases of a test.
    std::shared_ptr<framework::Dialogs> dialogs = framework::gtk::make_gtk_dialogs();
};

TEST_F(GtkDialogsTest, AQuestionWithOurTextsAnswersOnAThreadOfTheService)
{
    struct Case {
        std::string title;
        // A delete event plays the user closing the window instead of pressing a button.
        int response;  // what the user does
        bool want;
    };
    const Case cases[] = {
        {"Unpair: OK", GTK_RESPONSE_OK, true},
        {"Unpair: Cancel", GTK_RESPONSE_CANCEL, false},
        {"Unpair: closed", GTK_RESPONSE_DELETE_EVENT, false},
    };
    for (const auto& [title, response, want] : cases) {
        SCOPED_TRACE(title);
        std::promise<std::pair<bool, std::thread::id>> answered;
        auto answer = answered.get_future();
        // Asked from another thread, as the tray's code does.
        std::thread asker([&] {
            dialogs->show_message(MessageDialog{title, "Unpair this computer?", MessageKind::Warning, "Unpair", "Keep"},
                                  [&](bool ok) { answered.set_value({ok, std::this_thread::get_id()}); });
        });
        // show_message returns without waiting for the user. The answer arrives later through the
        // callback, so joining at once cannot deadlock.
        asker.join();
        GtkMessageDialog* dialog = nullptr;
        // pump_until runs the GTK main context until the dialog shows up. The predicate stores the
        // dialog it found.
        ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog(title)) != nullptr; }));
        gchar* text = nullptr;
        GtkMessageType type;
        // g_object_get copies the "text" string, which is why it is released with g_free.
        g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
        EXPECT_STREQ(text, "Unpair this computer?");
        g_free(text);
        EXPECT_EQ(type, GTK_MESSAGE_WARNING);
        // The OK and Cancel responses carry the given labels, "Unpair" and "Keep", not GTK's stock
        // texts.
        EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Unpair");
        EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Keep");

        // GTK_RESPONSE_DELETE_EVENT is played by closing the window, and it answers false just
        // like Cancel.
        if (response == GTK_RESPONSE_DELETE_EVENT)
            gtk_window_close(GTK_WINDOW(dialog));
        else
            gtk_dialog_response(GTK_DIALOG(dialog), response);
        ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        auto [ok, thread] = answer.get();
        EXPECT_EQ(ok, want);
        // The answer is given on a thread that is not the test's own.
        EXPECT_NE(thread, std::this_thread::get_id());
        // No matching dialog remains visible once it has been answered.
        EXPECT_FALSE(find_dialog(title));
    }
}

// Desktop entries in the test's own XDG folders that record what GIO hands
// them: one for the scheme "zelmar-test", one for folders.
class DesktopOpenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME"));
        auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
        // printf '%s\n' "$1" appends the single argument it received as one line of opened.txt,
        // without the shell interpreting it.
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
        ::chmod(script.c_str(), 0755);
        // Two entries, one for each type: the zelmar-test scheme and folders. Both pass their
        // target through %u.
        for (auto [name, mime] : {std::pair{"zelmar-test-scheme", "x-scheme-handler/zelmar-test"},
                                  std::pair{"zelmar-test-folder", "inode/directory"}})
            write_file(data / "applications" / (std::string(name) + ".desktop"),
                       fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nMimeType={};\n", name,
                                   script.string(), mime));
        // mimeapps.list makes these two entries the defaults for the two types.
        write_file(config / "mimeapps.list", "[Default Applications]\n"
                                             "x-scheme-handler/zelmar-test=zelmar-test-scheme.desktop\n"
                                             "inode/directory=zelmar-test-folder.desktop\n");
    }

    std::vector<std::string> opened_lines()
    {
        std::vector<std::string> lines;
        std::string text = read_file(opened);
        // Splits on newlines. A last line without its newline is not returned, so a line that is
        // still being written is never counted.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

    TempFolder folder;
    // folder is declared first, so it is constructed before script and opened are built from it.
    std::filesystem::path script = folder / "handler.sh";
    std::filesystem::path opened = folder / "opened.txt";
    std::shared_ptr<framework::Opener> opener = framework::gtk::make_desktop_opener();
};

TEST_F(DesktopOpenerTest, OpensAnAddressWithTheDesktopsHandlerForItsScheme)
{
    ASSERT_TRUE(opener->open_url("zelmar-test://page?a=1&b=$(id)"));
    ASSERT_TRUE(pump_until([&] { return !opened_lines().empty(); }));
    // The $(id) in the query arrives unchanged, so no shell expanded the address on its way to the
    // handler.
    EXPECT_EQ(opened_lines(), std::vector<std::string>{"zelmar-test://page?a=1&b=$(id)"});

    // No handler is registered for this scheme, so the open fails; an empty address fails as well.
    auto unknown = opener->open_url("zelmar-nothing://page");
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(opener->open_url(""));
}

// What a reveal answered, once it has.
struct RevealOutcome {
    std::optional<Status> status;
    std::thread::id thread;
    // The returned callback captures this, so the RevealOutcome must outlive the reveal's answer.
    // Each test keeps it in scope through the pump.
    std::function<void(Status)> done()
    {
        return [this](Status outcome) {
            status = std::move(outcome);
            thread = std::this_thread::get_id();
        };
    }
};

TEST_F(DesktopOpenerTest, RevealsAFileInTheFileManagerOrOpensItsFolder)
{
    // The spaces in the names check the escaping: "saved files" must reach the file manager as
    // "saved%20files".
    auto file = folder / "saved files" / "attest 1.pdf";
    write_file(file, "%PDF");
    {
        FakeFileManager file_manager;
        RevealOutcome outcome;
        opener->reveal(file, outcome.done());
        ASSERT_TRUE(pump_until([&] { return outcome.status.has_value(); }));
        EXPECT_TRUE(*outcome.status);
        // The test thread runs the main context, so an answer on it means an answer on the main
        // thread.
        EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << "answered on the main thread";
        auto shown = file_manager.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], std::vector<std::string>{"file://" + (folder / "saved%20files/attest%201.pdf").string()});
        // When the file manager answers, the folder handler is never started.
        EXPECT_TRUE(opened_lines().empty());
    }
    // No file manager on the bus: the folder opens instead.
    RevealOutcome outcome;
    // The FakeFileManager has left the bus by now, so reveal falls back to opening the folder
    // through the folder handler.
    opener->reveal(file, outcome.done());
    ASSERT_TRUE(pump_until([&] { return outcome.status.has_value() && !opened_lines().empty(); }));
    EXPECT_TRUE(*outcome.status);
    auto lines = opened_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Handlers get a path for file addresses.
    EXPECT_TRUE(lines[0] == (folder / "saved files").string() || lines[0] == "file://" + (folder / "saved%20files").string())
        << lines[0];
}

TEST_F(DesktopOpenerTest, AFileManagerThatDoesNotAnswerHoldsNobodyUp)
{
    auto file = folder / "attest.pdf";
    write_file(file, "%PDF");
    RevealOutcome outcome;
    {
        FakeFileManager file_manager;
        // The fake file manager takes the call but holds back its answer.
        file_manager.hold_calls(true);
        auto asked = std::chrono::steady_clock::now();
        opener->reveal(file, outcome.done());
        // reveal must not wait for the file manager's answer.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "reveal returns at once";
        // The main context goes on while the file manager holds the call.
        bool ticked = false;
        // An idle source with G_SOURCE_REMOVE runs once. Its flag proves that the main context
        // keeps dispatching while the call is held.
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        }, &ticked, nullptr);
        // wait_held with 0ms checks, without waiting, that one call is already being held.
        ASSERT_TRUE(pump_until([&] { return ticked && file_manager.wait_held(1, 0ms); }));
        EXPECT_FALSE(outcome.status) << "no answer before the file manager's";
    }
    // It leaves the bus without answering: the folder opens instead.
    ASSERT_TRUE(pump_until([&] { return outcome.status.has_value(); }));
    // The held call fails when the file manager leaves the bus. reveal then opens the folder and
    // still reports success.
    EXPECT_TRUE(*outcome.status);
    ASSERT_TRUE(pump_until([&] { return !opened_lines().empty(); }));
}

}  // namespace
}  // namespace zelmar::testing
