/*
 * Turns a start's command line into a deep link and connects the plug-in to the app. setup fills
 * the scheme list once, from the options or the "deep-link" plug-in settings, and keeps the core
 * only weakly. register_all, handle_cli and start_link all read that list, so each of them finds
 * no scheme until setup has run. handle_cli emits the link on the app's event bus, while
 * start_link only returns it.
 */
#include "framework/deep_link.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/url_scheme.h"

namespace zelmar::framework {

std::optional<std::string> deep_link_from_arguments(std::span<const std::string> argv,
                                                     std::span<const std::string> schemes)
{
    // The program path plus exactly one argument: a lone program path, or two or more arguments,
    // give no link.
    if (argv.size() != 2)
        return std::nullopt;
    auto url = Url::parse(argv[1]);
    if (!url)
        return std::nullopt;
    // Each configured name is lowercased and then compared with the parsed URL's scheme; an empty
    // scheme list never matches.
    bool known = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
        auto lower = scheme;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower == url->scheme();
    });
    if (!known)
        return std::nullopt;
    // The link is the parser's rendering of the URL, not the raw argument text.
    return url->href();
}

DeepLinks::DeepLinks(DeepLinkOptions options, platform::OsServices os)
    : m_options(std::move(options)), m_os(std::move(os))
{
}

Status DeepLinks::setup(AppHandle& app)
{
    m_core = app.core();
    m_app_id = app.context().identifier;
    m_product_name = app.context().product_name;
    // Options win over the settings. A missing "deep-link" entry, a "desktop" that is not an
    // object, or no "schemes" key all leave the list empty, which is accepted. Only a "schemes"
    // value that is not an array, or an element that is not a non-empty string, fails.
    if (m_options.schemes) {
        m_schemes = *m_options.schemes;
    } else {
        Json config = app.plugin_config("deep-link");
        Json schemes = config.is_object() && config.contains("desktop") && config["desktop"].is_object()
                           ? config["desktop"].value("schemes", Json::array())
                           : Json::array();
        if (!schemes.is_array())
            return fail("deep-link: desktop.schemes is not a list");
        for (auto& scheme : schemes) {
            if (!scheme.is_string() || scheme.get_ref<const std::string&>().empty())
                return fail(fmt::format("deep-link: {} is not a scheme name", scheme.dump()));
            m_schemes.push_back(scheme.get<std::string>());
        }
    }
    // The state registry takes this instance; a second DeepLinks added to the same app fails here.
    if (!app.manage(shared_from_this()))
        return fail("deep-link: the plug-in was added twice");
    return ok();
}

Status DeepLinks::register_all() const
{
    // With no schemes nothing is written and the call succeeds.
    if (m_schemes.empty())
        return ok();
    platform::UrlSchemeRegistration registration;
    registration.app_id = m_app_id;
    registration.name = m_product_name;
    registration.schemes = m_schemes;
    // The options' program line is used as given; otherwise it is just the running executable's
    // path.
    if (m_options.program) {
        registration.argv = *m_options.program;
    } else {
        auto program = m_os.running_executable_path();
        if (!program)
            return fail("the running program's path is not known");
        registration.argv = {*program};
    }
    // Each folder from the options overrides the system's. If either one is unknown, the call
    // fails before anything is registered.
    auto data = m_options.data_folder ? m_options.data_folder : m_os.local_data_folder();
    auto config = m_options.config_folder ? m_options.config_folder : m_os.config_folder();
    if (!data || !config)
        return fail("no home folder to register the link handler in");
    registration.data_folder = *data;
    registration.config_folder = *config;
    return m_os.register_url_schemes(registration);
}

bool DeepLinks::handle_cli(std::span<const std::string> argv) const
{
    auto link = deep_link_from_arguments(argv, m_schemes);
    if (!link)
        return false;
    // The core is held weakly, so once the app is gone the call returns false even for a valid
    // link.
    AppHandle app(m_core.lock());
    if (!app.valid())
        return false;
    app.emit(deep_link_event, Json::array({*link}).dump());
    return true;
}

std::optional<std::string> DeepLinks::start_link() const
{
    // The command line from the options is used when given, otherwise the system's record of this
    // start.
    auto argv = m_options.argv ? *m_options.argv : m_os.current_start().argv;
    return deep_link_from_arguments(argv, m_schemes);
}

}  // namespace zelmar::framework
