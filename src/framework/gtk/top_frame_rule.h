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
#include <optional>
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

// The name a rule of this source is kept under in the engine's store: it
// changes with the source, so that a rule kept by a run with another source
// (another origin, another form of the rule) is never taken for it.
std::string top_frame_rule_identifier(std::string_view source);

// The rules, one per origin, made once and kept for the run. Main thread only.
class TopFrameRules {
public:
    // A rule is looked up in store_folder, where the engine keeps it across
    // runs, and compiled only when it is not there (none: kept for no later
    // run). Where store_folder cannot take the compiled rule, or there is
    // none, the engine compiles it in a private folder made for it under
    // scratch_parent, which goes once the rule is made.
    TopFrameRules(std::optional<std::filesystem::path> store_folder, std::filesystem::path scratch_parent);
    ~TopFrameRules();
    TopFrameRules(const TopFrameRules&) = delete;
    TopFrameRules& operator=(const TopFrameRules&) = delete;

    // Calls ready with the rule for origin once it is loaded or compiled (at
    // once when it is already), on the main thread; with null when the engine
    // could make it nowhere ("top-frame rule not made: {}" is logged once).
    void with_rule(const std::string& origin, std::function<void(WebKitUserContentFilter*)> ready);

    struct Rule;
    struct Stores;

private:
    // Shared with the engine's calls under way, which may end after this.
    std::shared_ptr<Stores> m_stores;
    std::map<std::string, std::shared_ptr<Rule>> m_rules;
};

}  // namespace zelmar::framework::gtk
