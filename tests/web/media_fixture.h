/*
 * Builds a headless app whose invoke handler looks up page commands in a table keyed by name, runs
 * each one in place or as a spawned task, and turns its Result into a resolved JSON answer or a
 * rejection. The constructor fills the table first, because its names feed both the command
 * manifest given to the builder and the permissions of the capability added after the build. A
 * failure at either step throws. Tests then open windows of media_site with open and send commands
 * with call, which pumps the backend's main loop until the answer arrives. The backend, the fakes,
 * capture_limit and routes are public so a test can read or change them after construction.
 */
#pragma once

// The program's download, capture and badge commands on the headless backend:
// an app whose command handler serves them as the dispatcher does (in place or
// as a task) for pages of https://site.example/, with the state objects and
// services they take from the registry: a recording launcher entry and opener.
//
//   MediaApp t;
//   auto* view = t.open("main");
//   auto answer = t.call(view, "set_badge", {{"count", 3}});

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "badge/taskbar_badge.h"
#include "capture/capture_window.h"
#include "fakes/fake_assets.h"
#include "fakes/fake_services.h"
#include "fakes/recording_launcher_entry.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "framework/services.h"
#include "platform/launcher_entry.h"

namespace zelmar::testing {

// The origin that every window opened by open shows. The capability's remote_urls adds a trailing
// "*" to it, so any page under this address is allowed to call the commands.
inline constexpr std::string_view media_site = "https://site.example/";

// Members are initialised in declaration order before the constructor body runs. The backend,
// fakes and routes therefore exist when the builder and the dispatch lambda capture them, and
// m_app stays empty until the build succeeds.
class MediaApp {
public:
    using Command = std::function<Result<std::string>(const framework::Invocation&)>;
    // in_place true answers within the handler. false hands the work to call.app().spawn, so a
    // slow command does not hold up the handler.
    struct Route {
        bool in_place = true;
        Command run;
    };

    // default_icon goes into the context as the default window icon, so a test can build the app
    // with or without one.
    explicit MediaApp(std::optional<framework::Icon> default_icon = std::nullopt)
    {
        // The capture route captures this and reads capture_limit only when it is called. A test
        // that lowers capture_limit after construction therefore changes the limit of later calls.
        routes = {
            {"set_badge", {true, badge::set_badge_command}},
            {"capture_window",
             {false, [this](const framework::Invocation& call) { return capture::capture_window_command(call, capture_limit); }}},
        };
        // std::map iterates in key order, so names lists capture_window before set_badge.
        std::vector<std::string> names;
        for (const auto& [name, route] : routes)
            names.push_back(name);

        framework::Context context;
        context.identifier = "be.zelmar.desktop";
        context.assets = std::make_shared<fakes::FakeAssets>();
        // The framework's own manifests come first, and the app's command manifest is appended
        // under app_manifest_key so that both routed names are known commands.
        context.manifests = framework::framework_manifests();
        context.manifests.push_back(framework::command_manifest(std::string(framework::app_manifest_key), names));
        context.default_window_icon = std::move(default_icon);

        framework::AppBuilder builder;
        // The fake is cast to its base so the registry manages it as platform::LauncherEntry,
        // while the test keeps the fake pointer to read what it recorded.
        builder.manage(std::static_pointer_cast<platform::LauncherEntry>(launcher))
            .plugin(framework::opener_plugin(opener))
            .invoke_handler([this](framework::Invocation& call) { return dispatch(call); });
        // build takes the backend and the moved context. On error, the error's text is thrown and
        // the test fails at construction.
        auto built = builder.build(backend, std::move(context));
        if (!built)
            throw std::runtime_error("the test app was not built: " + built.error().text);
        // Emplaced only after a successful build, so every later m_app-> access may assume a
        // value.
        m_app.emplace(std::move(*built));

        // Each permission is "allow-" plus the command name with underscores turned into hyphens,
        // for example set_badge becomes allow-set-badge.
        std::vector<std::string> permissions;
        for (const auto& name : names) {
            std::string permission = "allow-" + name;
            std::replace(permission.begin(), permission.end(), '_', '-');
            permissions.push_back(permission);
        }
        // One capability named site grants these permissions to every window label and to any
        // remote page under media_site. If it is refused, construction throws.
        auto added = m_app->add_capability({.identifier = "site",
                                            .remote_urls = {std::string(media_site) + "*"},
                                            .windows = {"*"},
                                            .permissions = permissions});
        if (!added)
            throw std::runtime_error("no permission set: " + added.error().text);
    }

    // Returns a handle to the built app; m_app has a value here, since the constructor throws
    // otherwise.
    framework::AppHandle app() const { return m_app->handle(); }

    // A window of the site; the backend's view of it.
    framework::headless::HeadlessWindow* open(const std::string& label, bool visible = true)
    {
        // The window loads media_site as an external URL. visible is passed through so a test can
        // open a hidden window.
        auto window = m_app->create_window({.label = label,
                                            .url = framework::WindowUrl::external(std::string(media_site)),
                                            .visible = visible});
        if (!window)
            throw std::runtime_error("no window: " + window.error().text);
        // Returns the backend's record of the window by the same label; nothing else is looked up,
        // so a label the backend does not know yields whatever window() returns for it.
        return backend->window(label);
    }

    // The page's call, answered (the main thread pumped until it is).
    std::shared_ptr<framework::headless::PageCall> call(framework::headless::HeadlessWindow* view, std::string command,
                                                        framework::Json args = framework::Json::object(),
                                                        framework::headless::InvokeOptions options = {})
    {
        // invoke starts the call and returns its PageCall at once, before any answer exists.
        auto answer = view->invoke(std::move(command), std::move(args), std::move(options));
        // run_until pumps the main loop, which is needed for routes that spawn a task. If done is
        // never set, it throws rather than returning an unanswered call.
        if (!backend->run_until([&] { return answer->done; }))
            throw std::runtime_error("the call was never answered");
        return answer;
    }

    // The headless backend the app is built on; tests reach its windows and loop through it.
    std::shared_ptr<framework::headless::HeadlessBackend> backend =
        std::make_shared<framework::headless::HeadlessBackend>();
    // Registered in the constructor, so replacing this pointer later does not change what the app
    // uses.
    std::shared_ptr<fakes::RecordingLauncherEntry> launcher = std::make_shared<fakes::RecordingLauncherEntry>();
    std::shared_ptr<fakes::FakeOpener> opener = std::make_shared<fakes::FakeOpener>();
    // Starts at capture::capture_time_limit and is read at each capture call, never copied at
    // construction.
    std::chrono::milliseconds capture_limit = capture::capture_time_limit;
    // Filled in the constructor; entries added afterwards are dispatched but have no manifest
    // entry or permission.
    std::map<std::string, Route> routes;

private:
    // Returns whether this handler took the command. Unknown names return false without touching
    // the responder.
    bool dispatch(framework::Invocation& call)
    {
        auto found = routes.find(call.command);
        if (found == routes.end())
            return false;
        // Both paths answer the same way: a value is resolved as JSON text, an error is rejected
        // with its text.
        auto answer = [](framework::Responder& responder, const Result<std::string>& result) {
            if (result)
                responder.resolve_json(*result);
            else
                responder.reject(result.error().text);
        };
        // An in-place route runs and answers before dispatch returns.
        if (found->second.in_place) {
            answer(call.responder, found->second.run(call));
            return true;
        }
        // The task copies run, call and answer, so it holds no reference into routes or into the
        // handler's stack after dispatch returns true.
        call.app().spawn([run = found->second.run, call, answer]() mutable { answer(call.responder, run(call)); });
        return true;
    }

    // Optional because the App exists only after builder.build succeeds inside the constructor
    // body.
    std::optional<framework::App> m_app;
};

}  // namespace zelmar::testing
