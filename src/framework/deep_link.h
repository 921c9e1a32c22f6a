#pragma once

// The deep-link plug-in: the URL schemes the program handles (from the
// context's plug-in settings, "deep-link" > "desktop" > "schemes"), their
// registration with the desktop, and the command-line rule by which a start
// of the program with a link announces it:
//   skip the program's path; exactly one more argument; it parses as an
//   absolute URL of one of the schemes; then the event "deep-link://new-url"
//   is emitted with a JSON array holding that URL.
// The program reaches the plug-in through the state registry
// (app.state<DeepLinks>()).

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "platform/os_services.h"

namespace zelmar::framework {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The rule above: the link as the URL parser writes it, or none.
std::optional<std::string> deep_link_from_arguments(std::span<const std::string> argv,
                                                     std::span<const std::string> schemes);

struct DeepLinkOptions {
    // The schemes: the context's settings when none.
    std::optional<std::vector<std::string>> schemes;
    // Where the registration goes: the user's data and configuration folders
    // when none.
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> config_folder;
    // What the desktop starts for a link (the link follows): the running
    // program when none.
    std::optional<std::vector<std::string>> program;
    // This start's command line, for start_link(): the process's own when none.
    std::optional<std::vector<std::string>> argv;
};

class DeepLinks final : public Plugin, public std::enable_shared_from_this<DeepLinks> {
public:
    // `os` gives the folders, the running program, this start and the
    // registration with the desktop, where the options do not.
    explicit DeepLinks(DeepLinkOptions options = {}, platform::OsServices os = platform::os_services());

    std::string name() const override { return "deep-link"; }
    // Reads the schemes and registers the plug-in in the state registry. A
    // settings entry that is not a list of scheme names fails the build.
    Status setup(AppHandle& app) override;

    const std::vector<std::string>& schemes() const { return m_schemes; }

    // Makes this program the desktop's handler of every scheme. Errors say
    // what could not be written.
    Status register_all() const;

    // Applies the command-line rule to a start's arguments (program first)
    // and emits the event when it holds; whether it did.
    bool handle_cli(std::span<const std::string> argv) const;

    // The link this process was started with, by the same rule.
    std::optional<std::string> start_link() const;

private:
    DeepLinkOptions m_options;
    platform::OsServices m_os;
    std::vector<std::string> m_schemes;
    std::string m_app_id;
    std::string m_product_name;
    std::weak_ptr<AppCore> m_core;
};

}  // namespace zelmar::framework
