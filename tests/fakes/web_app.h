#pragma once

// The program's application on the headless backend as the web windows see
// it: the state objects of start-up (TestApp), the permission sets "site" and
// "start", the command dispatcher, a recording system opener, and the window
// "main" made by create_app_window on the site.
//
//   WebApp w;                         // "main" on https://app.zelmar.be/
//   auto call = w.call("open_external", {{"url", "https://x.example/"}});
//   EXPECT_EQ(w.opener->opened, ...);

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/capabilities.h"
#include "bridge/dispatcher.h"
#include "fakes/fake_services.h"
#include "fakes/recording_logger.h"
#include "fakes/test_app.h"
#include "framework/headless/headless_backend.h"
#include "framework/services.h"
#include "windows/web_windows.h"

namespace zelmar::testing {

// The labels of the windows whose close requests are refused.
using RefusedCloses = std::shared_ptr<std::set<std::string>>;

// How the runtime's timers run: by the clock, or only when the test moves
// them on (app().runtime().advance_timers()).
enum class Timers { Real, Manual };

inline framework::AppBuilder web_app_builder(std::shared_ptr<fakes::FakeOpener> opener, RefusedCloses refused,
                                             Timers timers)
{
    framework::AppBuilder builder;
    builder.runtime_options({.manual_timers = timers == Timers::Manual});
    builder.invoke_handler(bridge::dispatch_command)
        .plugin(framework::opener_plugin(std::move(opener)))
        .on_window_event([refused](const framework::Window& window, framework::WindowEvent& event) {
            if (event.kind == framework::WindowEvent::Kind::CloseRequested && refused->contains(window.label()))
                event.prevent_close();
        });
    return builder;
}

class WebApp {
public:
    explicit WebApp(std::string_view site = "https://app.zelmar.be/", Settings settings = {},
                    std::string_view main_url = {}, Timers timers = Timers::Real)
        : opener(std::make_shared<fakes::FakeOpener>()),
          refused_closes(std::make_shared<std::set<std::string>>()),
          test(site, settings, web_app_builder(opener, refused_closes, timers))
    {
        auto url = *Url::parse(site);
        if (!app().add_capability(bridge::site_capability(url)) || !app().add_capability(bridge::start_capability()))
            throw std::runtime_error("the permission sets were refused");
        auto where = main_url.empty() ? framework::WindowUrl::external(url.href())
                                      : framework::WindowUrl::external(std::string(main_url));
        auto made = windows::create_app_window(app(), "main", where, std::nullopt, windows::Visibility::Shown);
        if (!made)
            throw std::runtime_error("main was not made: " + made.error().text);
        main = backend().window("main");
    }

    framework::AppHandle app() const { return test.app(); }
    framework::headless::HeadlessBackend& backend() const { return *test.backend; }

    // A page's command call from the view, answered before it returns.
    std::shared_ptr<framework::headless::PageCall> call(framework::headless::HeadlessWindow* view,
                                                        std::string command,
                                                        framework::Json args = framework::Json::object(),
                                                        framework::headless::InvokeOptions options = {})
    {
        auto answer = view->invoke(std::move(command), std::move(args), std::move(options));
        backend().run_until([&] { return answer->done; });
        return answer;
    }
    std::shared_ptr<framework::headless::PageCall> call(std::string command,
                                                        framework::Json args = framework::Json::object())
    {
        return call(main, std::move(command), std::move(args));
    }

    std::shared_ptr<fakes::FakeOpener> opener;
    RefusedCloses refused_closes;
    TestApp test;
    framework::headless::HeadlessWindow* main = nullptr;
};

}  // namespace zelmar::testing
