#pragma once

// The single-instance plug-in: the first start of the program in a user
// session runs; a later start hands its command line, working folder and
// activation token to it and ends with exit code 0, before any window exists.
// The first instance gets each later start on its main thread.
//
// The program claims the instance before it makes anything of the desktop
// (claim()), so that a later start needs no display, session bus or keyring
// and hands over at once; a plug-in that was not claimed before claims at the
// build.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/instance_claim.h"
#include "platform/os_services.h"

namespace zelmar::framework {

// argv holds the program's path first, as the later start got it.
using SecondInstanceHandler = std::function<void(AppHandle& app, std::vector<std::string> argv, std::string cwd)>;

struct SingleInstanceOptions {
    // Where the lock and the socket live: the user's private temporary folder
    // ($XDG_RUNTIME_DIR) when none.
    std::optional<std::filesystem::path> folder;
    // The instance's name: the context's identifier when none (for a claim
    // made before the build, which knows no context: "zelmar").
    std::optional<std::string> name;
    // This start's command line: the process's own when none.
    std::optional<platform::InstanceStart> start;
    // What a later start does once handed over at the build: std::exit(0)
    // when none.
    std::function<void()> on_handed_over;
    // The claim made before the program was loaded (by the executable):
    // claim() listens on its socket instead of claiming again, and the later
    // starts that came meanwhile go first.
    std::optional<platform::ReleasedClaim> claimed;
};

class SingleInstance final : public Plugin {
public:
    // `os` gives the private temporary folder, this start and the claim,
    // where the options do not.
    explicit SingleInstance(SecondInstanceHandler handler, SingleInstanceOptions options = {},
                            platform::OsServices os = platform::os_services());
    ~SingleInstance() override;

    // Claims the instance now: true when this start is the first instance
    // (it listens from here on; later starts that come before the build wait
    // for it), false when this start was handed to the running instance and
    // should end. Once per plug-in, before the build.
    Result<bool> claim();

    std::string name() const override { return "single-instance"; }
    // Claims the instance unless claim() did; a failure to claim fails the
    // build. Hands the app the later starts that came before it.
    Status setup(AppHandle& app) override;
    // Gives the socket up, so that a new start (the program restarting after
    // an update) becomes the first instance.
    void exiting(AppHandle& app) override;

private:
    Result<bool> claim_as(const std::string& name);
    void deliver(AppHandle owner, platform::InstanceStart later) const;
    void received(platform::InstanceStart later);

    SecondInstanceHandler m_handler;
    SingleInstanceOptions m_options;
    platform::OsServices m_os;
    std::unique_ptr<platform::InstanceListener> m_listener;
    // The listener's thread and the build meet here: until the app exists,
    // later starts wait in m_early.
    std::mutex m_mutex;
    std::weak_ptr<AppCore> m_app;
    bool m_attached = false;
    std::vector<platform::InstanceStart> m_early;
};

}  // namespace zelmar::framework
