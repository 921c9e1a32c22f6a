#pragma once

// Links of the scheme be.zelmar.desktop that reach the running program
// (a second start hands its arguments to the deep-link service, which
// announces each link with the event "deep-link://new-url"). The one link
// acted on is the return of a social sign-in:
//   be.zelmar.desktop://auth/social?code=...&provider=...&socialError=...
// which brings the main window forward and hands the query to every page as
// the event "zelmar-desktop:social".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "framework/app.h"

namespace zelmar::links {

inline constexpr std::string_view link_scheme = "be.zelmar.desktop";

// The detail of "zelmar-desktop:social": the members that the link's query
// carried, each its first value, decoded as a form query is.
struct SocialSignInReturn {
    std::optional<std::string> code;
    std::optional<std::string> provider;
    std::optional<std::string> social_error;

    bool operator==(const SocialSignInReturn&) const = default;
};

// The link's query read as above; none when the link is not the social
// sign-in return (scheme, host "auth" and path "/social", exactly).
std::optional<SocialSignInReturn> social_sign_in_return(const Url& link);

// Compact JSON, members in the order code, provider, socialError, each only
// when present: {"code":"abc","provider":"xyz"}, or {}.
std::string social_sign_in_json(const SocialSignInReturn& value);

// The payload of "deep-link://new-url" read whole: a JSON array of absolute
// URLs (white space around each allowed), in order; none when it is anything
// else, or when one element is not an absolute URL.
std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload_json);

// The listener of "deep-link://new-url": payload_json must be a JSON array of
// absolute URLs (white space around each allowed), handed one by one in
// order to handle_deep_link. Anything else drops the whole payload, silently.
void on_deep_link_event(const framework::AppHandle& app, const std::string& payload_json);

// Handles one link: the social sign-in return as above (main window shown,
// then the event to every window); any other link is logged as
// "zelmar link ignored: {host}{path}", without its scheme and query.
void handle_deep_link(const framework::AppHandle& app, const Url& link);

}  // namespace zelmar::links
