#pragma once

// The single-instance plug-in: the first start of the program in a user
// session runs; a later start hands its command line and working folder to
// it at build time and ends with exit code 0, before any window exists. The
// first instance gets each later start on its main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/single_instance.h"

namespace zelmar::framework {

// argv holds the program's path first, as the later start got it.
using SecondInstanceHandler = std::function<void(AppHandle& app, std::vector<std::string> argv, std::string cwd)>;

struct SingleInstanceOptions {
    // Where the lock and the socket live: the user's private temporary folder
    // ($XDG_RUNTIME_DIR) when none.
    std::optional<std::filesystem::path> folder;
    // The instance's name: the context's identifier when none.
    std::optional<std::string> name;
    // This start's command line: the process's own when none.
    std::optional<platform::InstanceStart> start;
    // What a later start does once handed over: std::exit(0) when none.
    std::function<void()> on_handed_over;
};

class SingleInstance final : public Plugin {
public:
    explicit SingleInstance(SecondInstanceHandler handler, SingleInstanceOptions options = {});
    ~SingleInstance() override;

    std::string name() const override { return "single-instance"; }
    // Claims the instance; a failure to claim fails the build.
    Status setup(AppHandle& app) override;
    // Gives the socket up, so that a new start (the program restarting after
    // an update) becomes the first instance.
    void exiting(AppHandle& app) override;

private:
    SecondInstanceHandler m_handler;
    SingleInstanceOptions m_options;
    std::unique_ptr<platform::InstanceListener> m_listener;
};

}  // namespace zelmar::framework
