#pragma once

// Self-update: the one Updates object of the program. It knows the update
// feed's address (none in a build without an update key), the update state
// that the pages and the tray show, the downloaded and verified update that
// waits to be installed, and when the feed was last read successfully.
//
// A check reads the feed and, for a newer release, downloads and verifies
// its package, which then waits as the pending update; the update loop
// checks at start and then once a day (waking every hour). The pending
// update installs when the user asks for it (the tray's entry, the page
// command install_update) or at quit; installs on demand run on the update
// task, where the checks run. Every change of the state is announced through
// the hooks, tray first, at every change.
//
// A new program that is in place but could not be started leaves the state
// installed: from then on nothing is checked or downloaded again, and an
// install request answers "installed; start the program again".
//
// Log records (target zelmar_desktop::updates, at info):
//   "updates: this build has no update key, it never checks"
//   "updates: {} available, downloading"
//   "updates: {} downloaded and verified, installs at quit"
//   "updates: up to date"
//   "updates: check failed: {}"
//   "updates: installing {} and restarting", "updates: install failed: {}"
//   "updates: installing {} at quit", "updates: install at quit failed: {}"
//   "updates: {} installed; start the program again"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/updater.h"
#include "updates/release_feed.h"

namespace zelmar::updates {

enum class UpdateState : std::uint8_t {
    Unavailable = 0,  // no update key: never changes
    Idle = 1,
    Checking = 2,
    Downloading = 3,  // with the release's version
    Ready = 4,  // with the release's version
    Installing = 5,  // with the release's version
    Failed = 6,  // the reason is in the log
    Installed = 7,  // with the release's version: on disk, the program is to be started again
};

// "unavailable", "idle", "checking", "downloading", "ready", "installing",
// "failed", "installed".
std::string_view update_state_word(UpdateState state);

struct UpdateStatus {
    UpdateState state = UpdateState::Unavailable;
    std::string current;  // the running program's version
    std::optional<std::string> version;  // the release the state concerns
    bool operator==(const UpdateStatus&) const = default;
};

// The state's word as a JSON string.
std::string serialize_update_state(UpdateState state);
// {"state":"ready","current":"0.1.0","version":"0.2.0"}, compact, members in
// this order, version null when none.
std::string serialize_update_status(const UpdateStatus& status);

// A downloaded and verified release, kept whole in memory until installed.
struct PendingUpdate {
    ReleaseInfo release;
    std::string package;
};

// Who hears of the state's changes: each is called after every change, with
// the status just after it, on the thread that changed it, with no lock of
// Updates held; either may be left empty.
struct UpdateHooks {
    std::function<void(const UpdateStatus&)> refresh_tray_update_item;
    std::function<void(const UpdateStatus&)> emit_update_event;
};

struct UpdatesOptions {
    UpdateHooks hooks;
    // The clock of the daily rule and the hourly sleep; real_clock() when null.
    Clock* clock = nullptr;
    // The feed's and the download's clients; platform::make_http_client when none.
    HttpClientFactory make_client;
    // The desktop's installer (the updater plug-in's); installs fail without one.
    std::shared_ptr<framework::UpdateInstaller> installer;
};

class Updates {
public:
    // `api_base`: the API base address without a trailing slash; `updater`:
    // the configuration's "updater" section. With an update key (its
    // "pubkey" a string that is not blank) the feed is
    // "{api_base}/api/v1/desktop/latest.json" and the state idle; without
    // one, or when that address does not parse, there is no feed, the state
    // stays unavailable and the log says so.
    static std::shared_ptr<Updates> create(std::string_view api_base, const nlohmann::json& updater,
                                           UpdatesOptions options = {});
    // Stops the update loop (a request in flight ends, and that check says
    // nothing and leaves the state) and waits for it.
    ~Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    // A snapshot; any thread, never waits on the network.
    UpdateStatus status() const;
    const std::optional<Url>& endpoint() const { return m_endpoint; }

    // Changes the state and announces the new status through both hooks,
    // even when nothing changed.
    void set_update_state(UpdateState state, std::optional<std::string> version);

    // One check: true when an update is pending (at once when one was
    // already), false when the feed names no newer release, or the error's
    // text ("this build has no update key", the feed's, the download's or
    // the verification's). Checks run one at a time; a second caller waits
    // for the first. Blocks: never on the main thread.
    Result<bool> check_for_update();

    // An install on demand: checks (which may download), takes the pending
    // update and installs it, with no other check running meanwhile; on
    // success the process ends.
    // Errors: "this build has no update key", the check's text, "no update",
    // "installed; start the program again", the verification's or the
    // installer's text. Blocks: start_install_update runs it on the update
    // task.
    Status install_update();

    // The page command install_update: install_update() run on the update
    // task (after the check it may be running), so that no other thread
    // waits meanwhile; `done` gets the outcome there. In a build without a
    // feed, `done` gets "this build has no update key" at once. Any thread.
    void start_install_update(std::move_only_function<void(Status)> done);

    // The tray's update entry: start_install_update with its outcome left
    // to the log and the state. Returns at once.
    void install_now();

    // The pending update installed at quit, without a change of state and
    // without waiting for a check that runs; on success the process ends,
    // else the caller goes on to end the application. Main thread.
    void install_at_quit();

    // The daily check on a thread of its own, until Updates is destroyed;
    // at most once, and never without a feed.
    void start_update_loop();

private:
    Updates(std::optional<Url> endpoint, UpdaterSettings settings, UpdatesOptions options);

    void run_update_task(std::stop_token stop);
    void start_task_locked();
    void run_install_requests();
    void remove_leftovers();
    bool check_due() const;
    Result<bool> check_holding_lock();
    Result<std::optional<PendingUpdate>> check_and_download();
    std::optional<PendingUpdate> take_pending();
    Status run_installer(const PendingUpdate& update);
    ReleaseFeed release_feed() const;

    const std::optional<Url> m_endpoint;
    const UpdaterSettings m_settings;
    UpdateHooks m_hooks;
    Clock& m_clock;
    HttpClientFactory m_make_client;
    std::shared_ptr<framework::UpdateInstaller> m_installer;

    mutable std::mutex m_mutex;  // the fields below, up to m_check_lock
    std::optional<PendingUpdate> m_pending;
    std::optional<std::string> m_version;
    std::optional<std::chrono::system_clock::time_point> m_last_check;
    // Installed once a new program is in place but did not start: no
    // check fetches the release again.
    UpdateState m_state;
    // The update task's work: installs asked for, whether it checks daily,
    // and how to wake it (its sleep's stop, or the condition when it has no
    // daily check to sleep towards).
    std::deque<std::move_only_function<void(Status)>> m_install_requests;
    bool m_daily = false;
    std::optional<std::stop_source> m_wake;
    std::condition_variable_any m_work;

    // Held by each check from start to end, download and verification
    // included, and by an install, so that no two of them run at once.
    std::mutex m_check_lock;

    std::stop_source m_stop;
    std::thread m_loop;  // the update task; started under m_mutex
};

// Starts the update loop of the shared Updates; nothing in a build without a
// feed.
void spawn_update_loop(const std::shared_ptr<Updates>& updates);

// The action "quit" of the menu and the tray: a pending update is installed
// (the process ends there when it starts), then the application ends with
// exit code 0. Main thread.
void quit_with_update(const framework::AppHandle& app);

}  // namespace zelmar::updates
