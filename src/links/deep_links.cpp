/*
 * Reads the deep-link event's payload into absolute URLs and handles each one in order. Only the
 * social sign-in return has an effect: its query is read into three optional members, written out
 * as JSON and sent to every page after the main window is shown. Any other link is logged by its
 * host and path alone.
 */
#include "links/deep_links.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/form_urlencoded.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "bridge/page_events.h"
#include "windows/web_windows.h"

namespace zelmar::links {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::links";

}  // namespace

// The whole payload or nothing: one element that is not an absolute URL
// drops the others too, so a half-read payload never acts.
std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload_json)
{
    // Parsing runs with exceptions off, so malformed JSON comes back as a discarded value instead
    // of throwing. That value is rejected with any non-array below.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_array())
        return std::nullopt;
    std::vector<Url> links;
    for (const auto& element : payload) {
        if (!element.is_string())
            return std::nullopt;
        auto url = Url::parse(element.get_ref<const std::string&>());
        if (!url)
            return std::nullopt;
        links.push_back(std::move(*url));
    }
    return links;
}

std::optional<SocialSignInReturn> social_sign_in_return(const Url& link)
{
    if (link.scheme() != link_scheme || link.host() != "auth" || link.path() != "/social")
        return std::nullopt;
    SocialSignInReturn value;
    // A matching link with no query still counts, with every member empty, and so gives the JSON
    // {}.
    if (!link.query())
        return value;
    for (auto& [key, text] : parse_form_urlencoded(*link.query())) {
        std::optional<std::string>* member = nullptr;
        if (key == "code")
            member = &value.code;
        else if (key == "provider")
            member = &value.provider;
        else if (key == "socialError")
            member = &value.social_error;
        // Only the first value of each known key is kept and other keys are skipped:
        // "code=a&code=b&x=1" gives code "a" alone.
        if (member && !*member)
            *member = std::move(text);
    }
    return value;
}

std::string social_sign_in_json(const SocialSignInReturn& value)
{
    auto object = nlohmann::ordered_json::object();
    if (value.code)
        object["code"] = *value.code;
    if (value.provider)
        object["provider"] = *value.provider;
    if (value.social_error)
        object["socialError"] = *value.social_error;
    return json::write(object);
}

void on_deep_link_event(const framework::AppHandle& app, const std::string& payload_json)
{
    auto links = read_deep_link_payload(payload_json);
    // A rejected payload ends here with no log, so no link in it is handled.
    if (!links)
        return;
    for (const auto& link : *links)
        handle_deep_link(app, link);
}

void handle_deep_link(const framework::AppHandle& app, const Url& link)
{
    auto social = social_sign_in_return(link);
    if (!social) {
        log::info(log_target, "zelmar link ignored: {}{}", link.host().value_or(""), link.path());
        return;
    }
    // The values are the sign-in's secrets; only the fact is logged.
    log::info(log_target, "social sign-in returned");
    windows::show_main_window(app);
    bridge::emit_to_all_windows(app, bridge::PageEvent::Social, social_sign_in_json(*social));
}

}  // namespace zelmar::links
