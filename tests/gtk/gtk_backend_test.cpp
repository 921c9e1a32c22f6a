// The GTK backend's loop, its navigation, popup and download hooks, TLS
// failures and the persistent web context, against the real WebKitGTK.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"
#include <gtk/gtk.h>

#include "framework/app_core.h"
#include "framework/gtk/gtk_window.h"
#include "gtk/gtk_harness.h"
#include "support/http_server.h"

namespace zelmar::testing {
namespace {

using framework::Window;
using framework::WindowHooks;

// A small page titled "hello" that most routes serve.
constexpr std::string_view hello_page = "<!doctype html><title>hello</title><p>hello</p>";

TEST(GtkBackendLoop, RunsTheSetUpAndTasksPostedFromOtherThreadsUntilExit)
{
    // An ephemeral backend keeps no site data between runs.
    auto made = framework::gtk::GtkBackend::create({.identifier = "be.zelmar.desktop", .ephemeral = true});
    ASSERT_TRUE(made) << made.error().text;
    std::atomic<bool> set_up{false};
    std::atomic<int> tasks{0};
    std::thread poster;
    framework::AppBuilder builder;
    builder.setup([&](framework::AppHandle& app) -> Status {
        set_up = true;
        // The handle is copied into the thread, so the thread does not depend on the reference
        // that setup receives. It posts 100 no-op tasks and then the exit.
        poster = std::thread([app] {
            for (int i = 0; i < 100; ++i)
                app.post([] {});
            // The exit is posted last, and its code 3 is what run returns.
            app.post([app] { app.exit(3); });
        });
        return ok();
    });
    builder.on_run_event([&](framework::AppHandle&, const framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::Ready)
            tasks++;
    });
    auto app = builder.build(std::move(*made), framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(app->run(), 3);
    // The thread has to be joined before it is destroyed, and by this point it has finished
    // posting.
    poster.join();
    EXPECT_TRUE(set_up);
    // Ready is seen exactly once, however many tasks were posted.
    EXPECT_EQ(tasks, 1);
}

TEST(GtkBackendLoop, WorkPostedBeforeTheLoopRunsAfterTheSetUp)
{
    // A later start that the single instance received while the program was
    // still being made finds what the set-up step makes (the main window).
    auto made = framework::gtk::make_gtk_backend(framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(made) << made.error().text;
    std::vector<std::string> order;
    framework::AppBuilder builder;
    builder.setup([&](framework::AppHandle&) -> Status {
        order.push_back("set-up");
        return ok();
    });
    auto app = builder.build(std::move(*made), framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(app) << app.error().text;
    auto handle = app->handle();
    // The task is posted before run starts, and it runs after the set-up, as order shows. It calls
    // exit on its own copy of the handle.
    ASSERT_TRUE(handle.post([&order, handle] {
        order.push_back("posted");
        handle.exit(0);
    }));
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"set-up", "posted"}));
}

TEST(GtkBackendLoop, AFailingSetUpEndsTheLoopWithCodeOne)
{
    auto made = framework::gtk::make_gtk_backend(framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(made) << made.error().text;
    framework::AppBuilder builder;
    builder.setup([](framework::AppHandle&) -> Status { return fail("no main window"); });
    auto app = builder.build(std::move(*made), framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(app) << app.error().text;
    // A failed set-up ends run with code 1, without any call to exit.
    EXPECT_EQ(app->run(), 1);
}

class GtkHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(app.start());
        // Every test of this fixture finds the hello page at "/".
        site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    }
    HttpServer site;
    // app is declared after site, so the app and its windows are destroyed before the server.
    GtkTestApp app;
};

TEST_F(GtkHooksTest, ABlockedNavigationLeavesThePageWhereItWas)
{
    // Blocked at the action (the address is never asked for) and at the
    // response of the main frame (asked for, never shown).
    site.route("GET", "/late", HttpResponse::html("<title>late</title>"));
    WindowHooks hooks;
    std::vector<framework::NavigationRequest> asked;
    hooks.on_navigation = [&](const Window&, const framework::NavigationRequest& request) {
        asked.push_back(request);
        if (request.url.ends_with("/never"))
            return false;
        // main_frame == true is false for an empty optional. So "/late" is let through on any ask
        // that does not say it is for the main frame.
        return !(request.url.ends_with("/late") && request.main_frame == true);
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    for (std::string path : {"/never", "/late"}) {
        SCOPED_TRACE(path);
        std::size_t before = asked.size();
        ASSERT_TRUE(window->navigate(site.url(path)));
        ASSERT_TRUE(pump_until([&] {
            // For "/never" any ask will do. For "/late" the wait lasts until the ask made at the
            // main frame's response.
            for (std::size_t i = before; i < asked.size(); ++i)
                if (asked[i].url == site.url(path) && (path == "/never" || asked[i].main_frame == true))
                    return true;
            return false;
        }));
        // Gives a blocked load time to appear, if it were going to, before the address is checked.
        pump_for(200ms);
        EXPECT_EQ(window->url().value_or(""), site.url("/"));
    }
    // "/never" was stopped before any request was sent. "/late" was requested once, and its answer
    // was never shown.
    EXPECT_TRUE(site.requests("/never").empty());
    EXPECT_EQ(site.requests("/late").size(), 1u);
}

TEST_F(GtkHooksTest, APopupOpensInTheWindowTheHookMadeWithTheGeometryThePageAsked)
{
    site.route("GET", "/popup", HttpResponse::html("<title>popup</title>"));
    int asked = 0;
    WindowHooks hooks;
    hooks.on_new_window = [&](const Window& opener, const framework::NewWindowRequest& request) -> std::optional<Window> {
        ++asked;
        // Returning std::nullopt refuses the popup, so no w1 exists after the "/denied" call.
        if (request.url.ends_with("/denied"))
            return std::nullopt;
        framework::WindowSpec spec;
        spec.label = "w1";
        spec.url = framework::WindowUrl::external("about:blank");
        // 1000×700 is the spec's size. The page's width=400,height=300 must win, as the wait below
        // checks.
        spec.inner_size = {1000, 700};
        spec.opener = opener.label();
        auto popup = opener.app().create_window(std::move(spec));
        EXPECT_TRUE(popup) << popup.error().text;
        return popup ? std::optional<Window>(*popup) : std::nullopt;
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    // A script run from the program counts as a user gesture, so WebKit's
    // pop-up blocker lets window.open through.
    ASSERT_TRUE(window->eval("window.open('/denied', '_blank')"));
    ASSERT_TRUE(pump_until([&] { return asked == 1; }));
    pump_for(200ms);
    EXPECT_FALSE(app.app->window("w1"));

    ASSERT_TRUE(window->eval("window.popup = window.open('/popup', '_blank', 'width=400,height=300')"));
    ASSERT_TRUE(pump_until([&] { return app.app->window("w1").has_value(); }));
    auto popup = *app.app->window("w1");
    ASSERT_TRUE(app.wait_loaded(popup, site.url("/popup")));
    ASSERT_TRUE(pump_until([&] {
        auto size = popup.inner_size();
        return size && *size == framework::Size{400, 300};
    })) << popup.inner_size().value_or(framework::Size{}).width;
    EXPECT_TRUE(popup.is_visible().value_or(false));
    // The popup is a page of its own, which its opener cannot script: the
    // opener's handle went to a view that showed nothing and is closed.
    auto opener = run_page_script(popup, "return window.opener === null;");
    ASSERT_TRUE(opener) << opener.error().text;
    EXPECT_EQ(*opener, "true");
    // The opener's reference to the popup reports it closed.
    EXPECT_TRUE(pump_until([&] { return run_page_script(*window, "return window.popup.closed;").value_or("") == "true"; }));
    EXPECT_EQ(site.requests("/popup").size(), 1u) << "the page loads once, in the popup's own view";
}

TEST_F(GtkHooksTest, ADownloadGoesWhereTheHookSaysAndReportsItsEnd)
{
    TempFolder folder;
    // The file name in the header carries a folder part, "../", which must not reach the
    // destination.
    site.route("GET", "/report.txt",
               HttpResponse::text("the report").with_header("Content-Disposition", "attachment; filename=\"../report.txt\""));
    site.route("GET", "/refused.txt",
               HttpResponse::text("no").with_header("Content-Disposition", "attachment; filename=refused.txt"));
    std::vector<framework::DownloadEvent> events;
    WindowHooks hooks;
    hooks.on_download = [&](const Window&, framework::DownloadEvent& event) {
        events.push_back(event);
        if (event.kind == framework::DownloadEvent::Kind::Requested) {
            if (event.url.ends_with("/refused.txt"))
                return false;
            // The destination is changed through the event reference. For example, "report.txt"
            // becomes folder/"saved-report.txt".
            event.destination = folder / ("saved-" + event.destination.filename().string());
        }
        return true;
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    ASSERT_TRUE(window->navigate(site.url("/report.txt")));
    // The two events must be exactly Requested and then Finished.
    ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, framework::DownloadEvent::Kind::Requested);
    EXPECT_EQ(events[0].url, site.url("/report.txt"));
    // The page's name is a name only: its folder part is dropped.
    EXPECT_EQ(events[0].destination.filename(), "report.txt");
    EXPECT_EQ(events[1].kind, framework::DownloadEvent::Kind::Finished);
    EXPECT_TRUE(events[1].success);
    EXPECT_EQ(events[1].path, folder / "saved-report.txt");
    EXPECT_EQ(read_file(folder / "saved-report.txt"), "the report");
    // The view gives up the load it turned into a download, and may tell of
    // that after the download's end: the page stays, once it has.
    EXPECT_TRUE(pump_until([&] { return window->url().value_or("") == site.url("/"); }))
        << window->url().value_or("");

    ASSERT_TRUE(window->navigate(site.url("/refused.txt")));
    ASSERT_TRUE(pump_until([&] { return events.size() >= 3; }));
    // Waits a while so that any stray Finished event for the refused download would have arrived.
    pump_for(300ms);
    EXPECT_EQ(events.size(), 3u);
    // Refusing at Requested means no file is written and no second event follows.
    EXPECT_FALSE(std::filesystem::exists(folder / "saved-refused.txt"));
}

TEST_F(GtkHooksTest, ACertificateOfAnUnknownAuthorityFailsAsInvalid)
{
    // The TLS server's certificate is not signed by an authority the web view knows.
    HttpServer secure(HttpServer::Options{.tls = true});
    secure.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    std::vector<framework::LoadFailure> failures;
    WindowHooks hooks;
    hooks.on_load_failed = [&](const Window&, const framework::LoadFailure& failure) {
        failures.push_back(failure);
        // Returning false leaves the failure unhandled, so the failure is still recorded with its
        // cause.
        return false;
    };
    auto window = app.open("main", secure.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
    pump_for(200ms);
    // A single failure is reported, and its message is added to the output if the cause differs.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].url, secure.url("/"));
    EXPECT_EQ(failures[0].cause, framework::LoadFailureCause::CertificateIsInvalid) << failures[0].message;
}

TEST_F(GtkHooksTest, ResizesAndMovesAreWindowEvents)
{
    std::vector<framework::WindowEvent> events;
    WindowHooks hooks;
    hooks.on_event = [&](const Window&, framework::WindowEvent& event) { events.push_back(event); };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    ASSERT_TRUE(window->set_inner_size({500, 400}));
    ASSERT_TRUE(window->set_position({30, 40}));
    // Tells whether any recorded event of that kind also passes the given check.
    auto seen = [&](framework::WindowEvent::Kind kind, auto check) {
        for (const auto& event : events)
            if (event.kind == kind && check(event))
                return true;
        return false;
    };
    ASSERT_TRUE(pump_until([&] {
        return seen(framework::WindowEvent::Kind::Resized,
                    [](const auto& e) { return e.size == framework::Size{500, 400}; }) &&
               seen(framework::WindowEvent::Kind::Moved,
                    [](const auto& e) { return e.position == framework::Position{30, 40}; });
    }));
    EXPECT_EQ(window->inner_size().value_or(framework::Size{}), (framework::Size{500, 400}));
    EXPECT_EQ(window->position().value_or(framework::Position{}), (framework::Position{30, 40}));
    // A size with zero width is refused.
    EXPECT_FALSE(window->set_inner_size({0, 10}));
}

TEST(GtkBackendData, KeepsTheSitesDataInTheProgramsFolders)
{
    HttpServer site;
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)).with_header("Set-Cookie", "session=abc; Max-Age=3600"));
    {
        GtkTestApp app;
        // ephemeral=false keeps the data on disk, under the XDG folders plus the identifier.
        ASSERT_TRUE(app.start(nullptr, /*ephemeral=*/false));
        auto backend = app.backend.lock();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->data_folder(), std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "be.zelmar.desktop");
        EXPECT_EQ(backend->cache_folder(), std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "be.zelmar.desktop");
        auto window = app.open("main", site.url("/"));
        ASSERT_TRUE(window) << window.error().text;
        ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));
        auto stored = run_page_script(*window, "localStorage.setItem('kept', 'yes'); return document.cookie;");
        ASSERT_TRUE(stored) << stored.error().text;
        // The script's string result comes back with its quotes.
        EXPECT_EQ(*stored, R"("session=abc")");
        // Waits until the cookie store file exists before the first app ends, so the second run
        // can find it.
        EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(backend->data_folder() / "cookies.sqlite"); }));
    }
    // A later run finds the cookie again.
    GtkTestApp again;
    ASSERT_TRUE(again.start(nullptr, /*ephemeral=*/false));
    // The route no longer sets the cookie, so a cookie on the second request must come from the
    // store.
    site.route("GET", "/", HttpResponse::html(std::string(hello_page)));
    auto window = again.open("main", site.url("/"));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(again.wait_loaded(*window, site.url("/")));
    auto requests = site.requests("/");
    ASSERT_EQ(requests.size(), 2u);
    // requests[1] is the second run's request.
    EXPECT_EQ(requests[1].header("cookie").value_or(""), "session=abc");
}

}  // namespace
}  // namespace zelmar::testing

namespace zelmar::testing {
namespace {

framework::Icon solid_icon(std::uint32_t size, std::uint8_t red)
{
    framework::Icon icon;
    icon.width = icon.height = size;
    // Writes size × size pixels of 4 bytes each. For example, size 32 gives 32 × 32 × 4 = 4096
    // bytes.
    for (std::uint32_t i = 0; i < size * size; ++i)
        icon.rgba.insert(icon.rgba.end(), {red, 0, 0, 255});
    return icon;
}

GtkWindow* gtk_window_of(const Window& window)
{
    // Returns the GTK toplevel that holds the window's web view, or nullptr when the native window
    // is not a GtkNativeWindow.
    auto* native = dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get());
    return native ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(native->view()))) : nullptr;
}

TEST(GtkBackendIcons, WindowsWearTheDefaultIconUntilTheyAreGivenTheirOwn)
{
    framework::gtk::GtkBackendOptions options{.identifier = "be.zelmar.desktop", .ephemeral = true};
    // The backend's default window icon, 32 pixels wide.
    options.window_icon = solid_icon(32, 200);
    auto made = framework::gtk::GtkBackend::create(options);
    ASSERT_TRUE(made) << made.error().text;
    auto app = framework::AppBuilder().build(std::move(*made), framework::Context{.identifier = "be.zelmar.desktop"});
    ASSERT_TRUE(app) << app.error().text;
    auto window = app->create_window(framework::WindowSpec{.label = "main", .url = framework::WindowUrl::external("about:blank")});
    ASSERT_TRUE(window) << window.error().text;

    auto icon_size = [&] {
        // Width of the icon the GTK window currently holds, or 0 when it has none.
        GdkPixbuf* icon = gtk_window_get_icon(gtk_window_of(*window));
        return icon ? gdk_pixbuf_get_width(icon) : 0;
    };
    EXPECT_EQ(icon_size(), 32);
    ASSERT_TRUE(window->set_icon(solid_icon(48, 10)));
    EXPECT_EQ(icon_size(), 48);
    ASSERT_TRUE(window->set_icon(std::nullopt));
    // Removing the window's own icon brings the 32-pixel default back.
    EXPECT_EQ(icon_size(), 32);
    auto broken = solid_icon(16, 0);
    // One byte short: 16 × 16 × 4 − 1 = 1023. set_icon must refuse it.
    broken.rgba.pop_back();
    EXPECT_FALSE(window->set_icon(broken));
}

TEST_F(GtkHooksTest, PrintOpensThePrintDialogOnTheWindow)
{
    auto window = app.open("main", site.url("/"));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));

    // Printing to a file only: the CUPS backend would reach for the system
    // bus and the keyring, which this test has no business with.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
    // The dialog runs a loop of its own; a timer inside it plays the user.
    struct Seen {
        GtkWindow* parent = nullptr;
        bool dialog = false;
    } seen;
    seen.parent = gtk_window_of(*window);
    // Every 100 ms the timer looks for a visible print dialog, records whether it belongs to the
    // app window, and cancels it. The timer stops itself once it has seen one.
    guint timer = g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (g_strcmp0(G_OBJECT_TYPE_NAME(w->data), "GtkPrintUnixDialog") == 0 && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                seen->dialog = gtk_window_get_transient_for(GTK_WINDOW(w->data)) == seen->parent;
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            }
        }
        g_list_free(windows);
        return seen->dialog ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, &seen);
    ASSERT_TRUE(window->print());
    // If the dialog never showed, the timer is removed, because it holds a pointer to seen, which
    // lives on this stack frame.
    bool shown = pump_until([&] { return seen.dialog; });
    if (!shown)
        g_source_remove(timer);
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace zelmar::testing

namespace zelmar::testing {
namespace {

TEST_F(GtkHooksTest, ShowHideFocusAndReloadActOnTheRealWindow)
{
    std::vector<bool> focus;
    WindowHooks hooks;
    hooks.on_event = [&](const Window&, framework::WindowEvent& event) {
        if (event.kind == framework::WindowEvent::Kind::Focused)
            focus.push_back(event.focused);
    };
    auto window = app.open("main", site.url("/"), hooks);
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(app.wait_loaded(*window, site.url("/")));
    ASSERT_TRUE(window->set_focus());
    // Xvfb has no window manager; GTK still gives the presented window the
    // keyboard focus.
    ASSERT_TRUE(pump_until([&] { return window->is_focused().value_or(false); }));
    EXPECT_FALSE(focus.empty());
    // The last focus change is the one where the window gains focus.
    EXPECT_TRUE(focus.back());

    ASSERT_TRUE(window->hide());
    EXPECT_FALSE(window->is_visible().value_or(true));
    ASSERT_TRUE(window->show());
    EXPECT_TRUE(window->is_visible().value_or(false));

    ASSERT_TRUE(window->reload());
    // The reload asks the server for "/" a second time.
    ASSERT_TRUE(pump_until([&] { return site.requests("/").size() == 2; }));
}

TEST_F(GtkHooksTest, MonitorsAreTheScreensWorkAreas)
{
    auto backend = app.backend.lock();
    ASSERT_TRUE(backend);
    auto monitors = backend->monitors();
    // Xvfb has one screen (1280×1024 under the test's launcher) and no
    // panels, so its work area is all of it.
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].position, (framework::Position{0, 0}));
    // Only lower bounds are checked, so the test does not depend on the exact screen size.
    EXPECT_GE(monitors[0].size.width, 640);
    EXPECT_GE(monitors[0].size.height, 480);
}

}  // namespace
}  // namespace zelmar::testing
