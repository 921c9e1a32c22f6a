#pragma once

// The navigation policy: the windows show the site and nothing else. The
// site's own pages and documents, the built-in start page and the schemes
// data and about stay in the window; other web addresses and the mail and
// telephone schemes go to the system's handler (the default browser or mail
// program); everything else is refused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace zelmar::windows {

enum class NavigationVerdict {
    Stay,            // loads in the window
    OpenExternally,  // goes to the system's handler; the window does not load it
    Refuse,          // nothing loads
};

// The first rule that matches, in this order:
//   the built-in pages (the asset scheme, or any scheme with the asset host)  Stay
//   data:, about:                                                             Stay
//   blob: of the site's origin                                                Stay
//   blob: of any other origin                                                 Refuse
//   http(s) of the site's origin                                              Stay
//   http(s) of another origin                                                 OpenExternally
//   mailto:, tel:                                                             OpenExternally
//   any other scheme (file, javascript, ftp, ...)                             Refuse
NavigationVerdict classify_navigation(const Url& address, const Url& site);

// What a popup may show as its first page (and through every redirect until
// it shows one): the site's pages and its blob: documents only. Another
// site's address and mail and telephone go to the system as in
// classify_navigation; whatever else that would keep (data:, about:, the
// built-in pages) is refused, so that no page can open a window of the
// program on a document of its own making.
NavigationVerdict classify_popup(const Url& address, const Url& site);

// Whether text is an absolute http(s) address of the site's origin.
bool same_origin_as_site(std::string_view text, const Url& site);

// The navigation hook: allow or block what the web view is about to load. A
// main-frame load, and one whose frame the engine does not name, is judged by
// the scheme rules; the origin rule (another site's address opens
// externally) applies to main-frame loads only, so a page of the site may
// hold a frame of another origin. WebKitGTK asks at the action without
// naming the frame; the window's top-frame rule (create_app_window) stops a
// top-frame load of another origin before its request leaves and asks again
// with the main frame named, so the browser gets the address and the page
// stays. Opens externally, or logs "navigation refused: {}" and blocks, where
// the verdict says so; a main-frame form sent to another origin (any method
// but GET) is refused as "navigation refused: {method} {}", since its body
// cannot go to the browser. An address for the system that no user's action
// asked for goes by hand_over_allowed: held back, it is logged as "external
// held back (not the user's action, less than 2 s after the last): {}" and
// blocked.
bool on_navigation(const framework::AppHandle& app, const Url& site, const framework::NavigationRequest& request);

// The least time between two hand-overs to the system's handler that no
// user's action started: a page, or another site's frame in it, that sets the
// window's address from a timer would otherwise hand the browser as many
// addresses as it likes.
inline constexpr std::chrono::seconds unasked_hand_over_spacing{2};

// Whether a hand-over to the system's handler may go now: always when the
// user's action started it; otherwise when unasked_hand_over_spacing has
// passed since the last such one went (the first goes at once), by the app's
// HandOverPace, and it is then counted. Any thread.
bool hand_over_allowed(const framework::AppHandle& app, bool user_gesture);

// The popup hook, by classify_popup: an external address goes to the system
// and the popup is denied; a refused one is logged as "popup refused: {}"
// and denied; an address of the site gets a new visible window "w{n}" at the
// size and place the page asked for, with the same policy and hooks
// ("new window failed: {}" when it cannot be built).
std::optional<framework::Window> on_new_window(const framework::AppHandle& app, const Url& site,
                                               const framework::Window& opener,
                                               const framework::NewWindowRequest& request);

// Puts the two hooks into a window's hooks; each keeps a copy of the site's
// address and reaches the application through the window.
void add_navigation_hooks(framework::WindowHooks& hooks, const Url& site);

// For a popup's hooks, after the others are in: until the popup has shown a
// page (a load committed), each navigation of its own (a redirect included)
// is judged by classify_popup as the main frame's, and one that goes to the
// browser or is refused ("popup refused: {}") closes it, as does a load that
// ends without a page ("popup closed: {} did not load ({})" when the engine
// reports the failure, whose error page it then does not show), rather than
// leaving an empty window. Nothing of a page
// can be a sub-frame's then, so a navigation whose frame the engine does not
// name is the popup's own (another site's address goes to the browser before
// any request to it); one that names a sub-frame is judged as usual.
void close_popup_left_empty(framework::WindowHooks& hooks, const Url& site);

// Logs "external: {}" and hands the address to the system's opener; a failure
// is logged as "external open failed: {}" and goes no further.
void open_externally(const framework::AppHandle& app, const std::string& url);

// The page command open_external: stricter than the policy, it takes only
// https addresses and loopback http ones. "not a URL", "https only", or the
// opener's error text.
Status open_external(const framework::AppHandle& app, const std::string& url);

}  // namespace zelmar::windows
