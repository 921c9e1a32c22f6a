#pragma once

// The plug-in services the program reaches through the state registry:
// native message dialogs, toasts and the opener. Their Linux forms live with
// the GTK backend; tests use the recording fakes of tests/fakes. Each is
// registered under its interface type, so a subsystem asks for
// app.state<Dialogs>(), app.state<Toasts>() or app.state<Opener>().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace zelmar::framework {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    std::string ok_label = "OK";
    // None: an OK button only.
    std::optional<std::string> cancel_label;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the dialog without a parent window and returns at once; answer
    // runs once, with true for OK, on a thread of the service (never the main
    // thread, so that it may wait on window operations). Closing the dialog
    // otherwise answers false. May be called from any thread.
    virtual void show_message(MessageDialog dialog, std::function<void(bool ok)> answer) = 0;
};

struct Toast {
    std::uint32_t id = 0;
    std::string title;
    std::string body;  // plain text; the service escapes it where the desktop reads markup
};

// The action id of a click on the toast's body.
inline constexpr std::string_view toast_tap_action = "tap";

struct ToastActivation {
    std::string action_id;
    // The toast acted on, when the activation belongs to one.
    std::optional<std::uint32_t> toast_id;
};

class Toasts {
public:
    virtual ~Toasts() = default;
    // From any thread; the error carries the desktop's text.
    virtual Status show(const Toast& toast) = 0;
    // The one handler of activations, called on a thread of the service. A
    // later call replaces the handler (and releases the old one).
    virtual void on_action(std::function<void(const ToastActivation&)> handler) = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Opens the address with the program the desktop associates with its
    // scheme. From any thread; the error carries the desktop's text.
    virtual Status open_url(std::string_view url) = 0;
    // Shows the file selected in the file manager, or its folder opened when
    // no file manager answers, and returns at once: the file manager is a
    // peer that may take its time or never answer, and the caller is often
    // the main thread. done runs once with the outcome (the desktop's text on
    // failure), on the main thread. From any thread.
    virtual void reveal(const std::filesystem::path& file, std::function<void(Status)> done) = 0;
};

// A plug-in that registers a service object under its interface type T.
template <class T>
class ServicePlugin final : public Plugin {
public:
    ServicePlugin(std::string name, std::shared_ptr<T> service) : m_name(std::move(name)), m_service(std::move(service)) {}
    std::string name() const override { return m_name; }
    Status setup(AppHandle& app) override
    {
        if (!m_service)
            return fail(m_name + ": no service");
        if (!app.manage<T>(m_service))
            return fail(m_name + ": the service was added twice");
        return ok();
    }

private:
    std::string m_name;
    std::shared_ptr<T> m_service;
};

inline std::shared_ptr<Plugin> dialog_plugin(std::shared_ptr<Dialogs> dialogs)
{
    return std::make_shared<ServicePlugin<Dialogs>>("dialog", std::move(dialogs));
}

inline std::shared_ptr<Plugin> notification_plugin(std::shared_ptr<Toasts> toasts)
{
    return std::make_shared<ServicePlugin<Toasts>>("notification", std::move(toasts));
}

inline std::shared_ptr<Plugin> opener_plugin(std::shared_ptr<Opener> opener)
{
    return std::make_shared<ServicePlugin<Opener>>("opener", std::move(opener));
}

}  // namespace zelmar::framework
