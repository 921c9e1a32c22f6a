#pragma once

// Which page may call which command. Manifests declare permissions (each a
// list of commands it allows and a list it denies); run-time permission sets
// grant permissions to pages by window label and page address. A command runs
// only when a set that applies to the calling page grants a permission that
// allows it, and no applying set grants one that denies it.
//
// Command names: the program's own commands are bare ("pair_workstation") and
// belong to the manifest "__app-acl__"; the framework's own are written
// "plugin:{module}|{command}" ("plugin:webview|print") and belong to the
// manifest "core:{module}", or "{module}" for a plug-in service.
// Permission names in a set: bare for the program's manifest
// ("allow-open-window"), else "{manifest key}:{identifier}"
// ("core:webview:allow-print").

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace zelmar::framework {

inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names within the manifest
    std::vector<std::string> deny;
};

struct Manifest {
    std::string key;
    std::vector<Permission> permissions;
    // Identifiers of the manifest's default set, for the record; a default
    // set is granted only where a permission set names it.
    std::vector<std::string> default_permissions;
};

// A run-time permission set.
struct Capability {
    std::string identifier;
    std::string description;
    // Remote pages it covers: "https://site.example/*", "http://127.0.0.1:5173/*".
    // Scheme, host and port must match exactly (a pattern without a port
    // means the scheme's default port); '*' in the path matches anything;
    // query and fragment are not compared.
    std::vector<std::string> remote_urls;
    // Whether it covers the built-in pages (the asset scheme).
    bool local = false;
    // Window labels, or "*" for every window.
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// A manifest with, for each command, "allow-{command}" allowing it and
// "deny-{command}" denying it ('_' written '-'), ordered by identifier.
Manifest command_manifest(std::string key, const std::vector<std::string>& commands);

// The manifests of the framework itself: "core" and its modules
// ("core:webview" holds "allow-print"), and the plug-in services' own.
std::vector<Manifest> framework_manifests();

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

class Acl {
public:
    // The framework's own manifests are always there; a manifest given here
    // with the same key takes the place of the framework's.
    explicit Acl(std::vector<Manifest> manifests = {});

    // Adds a run-time permission set. Refused: an empty or repeated
    // identifier, no window, a remote pattern that is not an absolute URL
    // pattern, or a permission that no manifest declares.
    Status add_capability(Capability capability);

    // Ok when the call may run, else the refusal text. page_url is the
    // calling view's current top-level address.
    Status check(std::string_view command, std::string_view window_label, std::string_view page_url) const;

    std::vector<Manifest> manifests() const;

private:
    struct ResolvedPermission {
        const Manifest* manifest;
        const Permission* permission;
    };
    struct Granted {
        Capability capability;
        std::vector<Url> remote_patterns;
        std::vector<ResolvedPermission> permissions;
    };

    bool applies(const Granted& set, std::string_view window_label, const std::optional<Url>& page) const;

    std::map<std::string, Manifest, std::less<>> m_manifests;
    mutable std::shared_mutex m_mutex;
    std::vector<Granted> m_sets;
};

// A '*' glob over the whole text ('*' matches any run of characters).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zelmar::framework
