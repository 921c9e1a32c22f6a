/*
 * Decides whether a page's command call may run by matching it against permission manifests and
 * run-time permission sets. Acl gathers the framework's manifests, then lays the given ones over
 * them by key. add_capability parses each remote pattern once and resolves each named permission
 * to pointers into those manifests. check maps the command to a manifest key and name, keeps the
 * sets that apply by window glob and page address, and lets any deny win over every allow. A
 * shared mutex guards the sets: adding takes it exclusively, while checks share it.
 */
#include "framework/acl.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "framework/assets.h"
#include "base/url.h"

namespace zelmar::framework {

namespace {

struct CommandRef {
    std::string manifest_key;
    std::string name;
};

struct PermissionRef {
    std::string manifest_key;
    std::string identifier;
};

PermissionRef split_permission(std::string_view text)
{
    // The last colon splits, so "core:webview:allow-print" gives manifest "core:webview" and
    // identifier "allow-print"; text without a colon names the program's own manifest.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(app_manifest_key), std::string(text)};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool contains(const std::vector<std::string>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Scheme, host and port exactly (as the URL parser normalises them, so a
// default port written out is no port), the path by glob.
bool pattern_matches(const Url& pattern, const Url& page)
{
    // A page address without a host matches no pattern; a pattern always has one, since
    // add_capability refuses patterns without a host.
    if (!page.host())
        return false;
    return page.scheme() == pattern.scheme() && glob_match(*pattern.host(), *page.host()) &&
           page.port() == pattern.port() && glob_match(pattern.path(), page.path());
}

// The calling page's address, parsed once for as long as calls come from
// it: a page makes its calls from one address, and parsing it again for
// each call would cost a cheap command more than its own work. One per
// thread, so that no lock is taken for it.
const std::optional<Url>& parsed_page(std::string_view page_url)
{
    // The empty text, which parses to no address, is where each thread starts.
    thread_local std::string text;
    thread_local std::optional<Url> parsed;
    // An address that fails to parse is cached as no address, so applies then finds no set for it
    // and the call is refused.
    if (text != page_url) {
        text = page_url;
        auto read = Url::parse(page_url);
        parsed = read ? std::optional<Url>(std::move(*read)) : std::nullopt;
    }
    return parsed;
}

}  // namespace

// On a mismatch after a '*', the star takes one more text character and matching resumes after it.
// Example: pattern "a*c", text "abbc": 'a' matches, '*' records resume=1; 'c' fails against
// text[1] and text[2], resume growing each time, until t=3 where 'c' matches; both ends are
// reached, so true.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one back-track point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string not_allowed_text(std::string_view command)
{
    return fmt::format("Command {} not allowed by ACL", command);
}

Manifest command_manifest(std::string key, const std::vector<std::string>& commands)
{
    // The allow and deny lists keep the command's own name with its underscores, since check
    // compares them with the name as called.
    Manifest manifest{std::move(key), {}, {}};
    for (auto& command : commands) {
        std::string dashed = command;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        manifest.permissions.push_back({"allow-" + dashed, {command}, {}});
        manifest.permissions.push_back({"deny-" + dashed, {}, {command}});
    }
    std::sort(manifest.permissions.begin(), manifest.permissions.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    return manifest;
}

std::vector<Manifest> framework_manifests()
{
    // Every framework module gets an empty command manifest except core:webview, which holds the
    // print pair; "core" itself holds no permissions, only default identifiers.
    auto module = command_manifest;
    std::vector<Manifest> manifests;
    manifests.push_back({"core", {}, {"core:app:default", "core:event:default", "core:image:default",
                                      "core:menu:default", "core:path:default", "core:resources:default",
                                      "core:tray:default", "core:webview:default", "core:window:default"}});
    manifests.push_back(module("core:app", {}));
    manifests.push_back(module("core:event", {}));
    manifests.push_back(module("core:image", {}));
    manifests.push_back(module("core:menu", {}));
    manifests.push_back(module("core:path", {}));
    manifests.push_back(module("core:resources", {}));
    manifests.push_back(module("core:tray", {}));
    manifests.push_back(module("core:webview", {"print"}));
    manifests.push_back(module("core:window", {}));
    for (const char* plugin : {"deep-link", "dialog", "notification", "opener", "updater", "window-state"})
        manifests.push_back(module(plugin, {}));
    return manifests;
}

Acl::Acl(std::vector<Manifest> manifests)
{
    // Framework manifests go in first with emplace; the given ones use insert_or_assign, so a
    // given manifest replaces a framework one with the same key, and among given ones the last
    // with a key wins.
    for (auto& manifest : framework_manifests()) {
        std::string key = manifest.key;
        m_manifests.emplace(std::move(key), std::move(manifest));
    }
    for (auto& manifest : manifests) {
        std::string key = manifest.key;
        m_manifests.insert_or_assign(std::move(key), std::move(manifest));
    }
}

std::vector<Manifest> Acl::manifests() const
{
    std::vector<Manifest> out;
    for (auto& [key, manifest] : m_manifests)
        out.push_back(manifest);
    return out;
}

// Everything except the duplicate check runs before the lock is taken. The resolved pointers stay
// valid because m_manifests changes only in the constructor.
Status Acl::add_capability(Capability capability)
{
    if (capability.identifier.empty())
        return fail("a permission set needs an identifier");
    if (capability.windows.empty())
        return fail(fmt::format("permission set {} names no window", capability.identifier));
    Granted granted;
    for (auto& pattern : capability.remote_urls) {
        auto parts = Url::parse(pattern);
        // A pattern without a host, or with an empty one, is refused here, which lets
        // pattern_matches dereference the pattern's host.
        if (!parts || !parts->host() || parts->host()->empty())
            return fail(fmt::format("permission set {}: {} is not a URL pattern", capability.identifier, pattern));
        granted.remote_patterns.push_back(std::move(*parts));
    }

    for (auto& name : capability.permissions) {
        auto ref = split_permission(name);
        auto manifest = m_manifests.find(ref.manifest_key);
        if (manifest == m_manifests.end())
            return fail(fmt::format("Permission {} not found", name));
        auto& permissions = manifest->second.permissions;
        auto permission = std::find_if(permissions.begin(), permissions.end(),
                                       [&](const Permission& p) { return p.identifier == ref.identifier; });
        if (permission == permissions.end())
            return fail(fmt::format("Permission {} not found", name));
        granted.permissions.push_back({&manifest->second, &*permission});
    }

    std::unique_lock lock(m_mutex);
    for (auto& set : m_sets)
        if (set.capability.identifier == capability.identifier)
            return fail(fmt::format("a permission set {} exists already", capability.identifier));
    granted.capability = std::move(capability);
    m_sets.push_back(std::move(granted));
    return ok();
}

bool Acl::applies(const Granted& set, std::string_view window_label, const std::optional<Url>& page) const
{
    const auto& capability = set.capability;
    bool window_matches = std::any_of(capability.windows.begin(), capability.windows.end(),
                                      [&](const std::string& pattern) { return glob_match(pattern, window_label); });
    // No parsed page address means no set applies.
    if (!window_matches || !page)
        return false;
    // Built-in pages are decided by the local flag alone; the remote patterns are not consulted
    // for them.
    if (is_asset_url(*page))
        return capability.local;
    return std::any_of(set.remote_patterns.begin(), set.remote_patterns.end(),
                       [&](const Url& pattern) { return pattern_matches(pattern, *page); });
}

Status Acl::check(std::string_view command, std::string_view window_label, std::string_view page_url) const
{
    // Bare commands belong to the program's manifest. "plugin:webview|print" gives module
    // "webview" and name "print", and key "core:webview" because that manifest exists;
    // "plugin:dialog|x" keeps key "dialog", as there is no "core:dialog".
    CommandRef ref{std::string(app_manifest_key), std::string(command)};
    if (command.starts_with("plugin:")) {
        auto body = command.substr(7);
        auto bar = body.find('|');
        // A "plugin:" command without '|' names no command within a manifest and is refused at
        // once.
        if (bar == std::string_view::npos)
            return fail(not_allowed_text(command));
        std::string module(body.substr(0, bar));
        ref.name = std::string(body.substr(bar + 1));
        ref.manifest_key = m_manifests.contains("core:" + module) ? "core:" + module : module;
    }

    bool allowed = false;
    // Parsed before the shared lock is taken; the reference stays valid because it points into
    // this thread's own cache.
    const std::optional<Url>& page = parsed_page(page_url);
    std::shared_lock lock(m_mutex);
    for (auto& set : m_sets) {
        if (!applies(set, window_label, page))
            continue;
        for (auto& [manifest, permission] : set.permissions) {
            if (manifest->key != ref.manifest_key)
                continue;
            // A deny returns at once, before later sets are looked at, so one deny from any
            // applying set beats allows from all the others.
            if (contains(permission->deny, ref.name))
                return fail(not_allowed_text(command));
            if (contains(permission->allow, ref.name))
                allowed = true;
        }
    }
    // Also reached when no set applies at all.
    if (!allowed)
        return fail(not_allowed_text(command));
    return ok();
}

}  // namespace zelmar::framework
