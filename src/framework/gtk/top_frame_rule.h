#pragma once

// The web engine's content rule that keeps a window's top frame on one
// origin. WebKitGTK asks the navigation policy before a load without saying
// whether the main frame or a sub-frame navigates; a content rule knows, and
// stops a top-frame document of another origin before its request leaves.
// Private to framework/gtk.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace zelmar::framework::gtk {

// What the engine reports for a load that a content rule stopped (found by
// trying: the policy error domain, a code its enumeration does not name).
inline constexpr int blocked_by_content_rule = 104;

// The rule's source in the engine's content-blocker form: every top-frame
// http(s) document is blocked but those whose address begins with the origin
// (as "https://host[:port]") and a "/".
std::string top_frame_rule_source(std::string_view origin);

// The compiled rules, one per origin, made once and kept for the run. Main
// thread only.
class TopFrameRules {
public:
    // The engine keeps its compiled rules in folder.
    explicit TopFrameRules(const std::filesystem::path& folder);
    ~TopFrameRules();
    TopFrameRules(const TopFrameRules&) = delete;
    TopFrameRules& operator=(const TopFrameRules&) = delete;

    // Calls ready with the rule for origin once it is compiled (at once when
    // it is already), on the main thread; with null when the engine could not
    // make it ("top-frame rule not made: {}" is logged once).
    void with_rule(const std::string& origin, std::function<void(WebKitUserContentFilter*)> ready);

    struct Rule;

private:
    WebKitUserContentFilterStore* m_store;
    std::map<std::string, std::shared_ptr<Rule>> m_rules;
};

}  // namespace zelmar::framework::gtk
