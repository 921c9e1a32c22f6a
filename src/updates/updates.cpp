/*
 * Runs the program's self-update: it checks the feed, keeps a downloaded release as the pending
 * update, and installs that update on request or at quit. m_mutex guards the shared state that
 * status() reads, while m_check_lock keeps checks and installs on demand from running side by
 * side. A check goes from check_holding_lock to check_and_download to ReleaseFeed, moving the
 * state through Checking and Downloading to Ready, Idle or Failed, and each change is announced
 * through the hooks. A single update task thread, started by the first install request or by
 * start_update_loop, serves queued install requests and runs the daily check, sleeping an hour at
 * a time in between.
 */
#include "updates/updates.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "core/config.h"

namespace zelmar::updates {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "zelmar_desktop::updates";

constexpr std::string_view feed_path = "/api/v1/desktop/latest.json";
constexpr auto wake_period = 1h;
// One day in seconds; check_due compares the whole seconds since the last successful check against
// it.
constexpr std::int64_t check_period_seconds = 86'400;

constexpr std::string_view no_update_key_text = "this build has no update key";
constexpr std::string_view no_update_text = "no update";

// The feed's address when the build has an update key and the address parses.
std::optional<Url> feed_address(std::string_view api_base, std::string_view pubkey)
{
    // A blank key means there is no feed at all, whatever the API base is.
    if (text::is_blank(pubkey))
        return std::nullopt;
    // The base and the path are joined as plain text; an address that does not parse also leaves
    // the build without a feed.
    auto url = Url::parse(fmt::format("{}{}", api_base, feed_path));
    if (!url)
        return std::nullopt;
    return std::move(*url);
}

}  // namespace

std::string_view update_state_word(UpdateState state)
{
    switch (state) {
    case UpdateState::Unavailable: return "unavailable";
    case UpdateState::Idle: return "idle";
    case UpdateState::Checking: return "checking";
    case UpdateState::Downloading: return "downloading";
    case UpdateState::Ready: return "ready";
    case UpdateState::Installing: return "installing";
    case UpdateState::Failed: return "failed";
    case UpdateState::Installed: return "installed";
    }
    // Reached only for a value outside the enumerators.
    return "unavailable";
}

std::string serialize_update_state(UpdateState state)
{
    return json::quoted(update_state_word(state));
}

std::string serialize_update_status(const UpdateStatus& status)
{
    // Written by hand with the members in a fixed order; the version strings go through
    // json::quoted.
    std::string out = "{\"state\":";
    out += serialize_update_state(status.state);
    out += ",\"current\":";
    out += json::quoted(status.current);
    out += ",\"version\":";
    out += status.version ? json::quoted(*status.version) : std::string("null");
    out += '}';
    return out;
}

std::shared_ptr<Updates> Updates::create(std::string_view api_base, const nlohmann::json& updater,
                                         UpdatesOptions options)
{
    auto settings = UpdaterSettings::from_config(updater);
    auto endpoint = feed_address(api_base, settings.pubkey);
    if (!endpoint)
        log::info(log_target, "updates: this build has no update key, it never checks");
    // Built with new because the constructor is private, and make_shared cannot reach it.
    return std::shared_ptr<Updates>(new Updates(std::move(endpoint), std::move(settings), std::move(options)));
}

Updates::Updates(std::optional<Url> endpoint, UpdaterSettings settings, UpdatesOptions options)
    : m_endpoint(std::move(endpoint)),
      m_settings(std::move(settings)),
      m_hooks(std::move(options.hooks)),
      m_clock(options.clock ? *options.clock : real_clock()),
      m_make_client(std::move(options.make_client)),
      m_installer(std::move(options.installer)),
      m_state(m_endpoint ? UpdateState::Idle : UpdateState::Unavailable)
{
}

Updates::~Updates()
{
    // The stop reaches the task's wait and sleep and the token passed to the feed's fetch and
    // download, so the join does not wait out an hourly sleep.
    m_stop.request_stop();
    if (m_loop.joinable())
        m_loop.join();
}

UpdateStatus Updates::status() const
{
    std::lock_guard lock(m_mutex);
    return UpdateStatus{.state = m_state, .current = std::string(config::version), .version = m_version};
}

void Updates::set_update_state(UpdateState state, std::optional<std::string> version)
{
    {
        // The lock is released before the hooks run, so a hook may call status() without a
        // deadlock; the snapshot is read back through status().
        std::lock_guard lock(m_mutex);
        m_state = state;
        m_version = std::move(version);
    }
    const auto snapshot = status();
    if (m_hooks.refresh_tray_update_item)
        m_hooks.refresh_tray_update_item(snapshot);
    if (m_hooks.emit_update_event)
        m_hooks.emit_update_event(snapshot);
}

ReleaseFeed Updates::release_feed() const
{
    return ReleaseFeed(ReleaseFeedOptions{
        .settings = m_settings,
        .user_agent = config::user_agent(),
        .current_version = std::string(config::version),
        .make_client = m_make_client,
    });
}

Result<bool> Updates::check_for_update()
{
    if (!m_endpoint)
        return fail(std::string(no_update_key_text));
    // Waits while another check or an install on demand holds the lock; a build without a feed
    // fails before it waits.
    std::lock_guard check(m_check_lock);
    return check_holding_lock();
}

Result<bool> Updates::check_holding_lock()
{
    // The caller must hold m_check_lock. Leftovers of an earlier install are cleared through the
    // installer before each check.
    remove_leftovers();
    {
        std::lock_guard lock(m_mutex);
        // The new program is on disk already: only its start is left, and
        // the release is not fetched again.
        if (m_state == UpdateState::Installed)
            return fail(std::string(framework::installed_start_again_text));
        // A pending update answers true at once: nothing is fetched and the state stays Ready.
        if (m_pending)
            return true;
    }
    set_update_state(UpdateState::Checking, std::nullopt);

    auto found = check_and_download();
    // A check cut short because Updates goes (the process ends) did not
    // fail: it says nothing and leaves the state as it is.
    if (!found && m_stop.stop_requested())
        return std::unexpected(std::move(found).error());
    if (!found) {
        log::info(log_target, "updates: check failed: {}", found.error().text);
        set_update_state(UpdateState::Failed, std::nullopt);
        return std::unexpected(std::move(found).error());
    }
    // Only successful checks set m_last_check, so after a failure check_due stays true and the
    // next hourly wake-up tries again.
    if (!*found) {
        {
            std::lock_guard lock(m_mutex);
            m_last_check = m_clock.wall_now();
        }
        log::info(log_target, "updates: up to date");
        set_update_state(UpdateState::Idle, std::nullopt);
        return false;
    }
    std::string version = (*found)->release.version;
    {
        std::lock_guard lock(m_mutex);
        m_last_check = m_clock.wall_now();
        log::info(log_target, "updates: {} downloaded and verified, installs at quit", version);
        // Set under the same lock that take_pending uses, so an install at quit sees either no
        // update or the whole update.
        m_pending = std::move(**found);
    }
    set_update_state(UpdateState::Ready, std::move(version));
    return true;
}

Result<std::optional<PendingUpdate>> Updates::check_and_download()
{
    // Refused before any request is made, and reported as a failed check.
    if (m_endpoint->scheme() != "https")
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    // Each check builds a fresh ReleaseFeed from the settings and this build's version and user
    // agent.
    const auto feed = release_feed();
    auto release = TRY(feed.fetch_release(*m_endpoint, m_stop.get_token()));
    // No newer release: the caller sets the state back to Idle.
    if (!release)
        return std::nullopt;
    log::info(log_target, "updates: {} available, downloading", release->version);
    set_update_state(UpdateState::Downloading, release->version);
    // A download error propagates through TRY and the caller sets Failed; until then the state is
    // Downloading.
    auto package = TRY(feed.download_package(*release, m_stop.get_token()));
    return PendingUpdate{std::move(*release), std::move(package)};
}

std::optional<PendingUpdate> Updates::take_pending()
{
    std::lock_guard lock(m_mutex);
    // Leaves m_pending empty, so only one of an install at quit and an install on demand gets the
    // package.
    return std::exchange(m_pending, std::nullopt);
}

Status Updates::run_installer(const PendingUpdate& update)
{
    // The package held in memory is verified against the release once more, right before the
    // installer gets it.
    TRY_STATUS(release_feed().verify_package(update.package, update.release));
    if (!m_installer)
        return fail("this program cannot install updates");
    return m_installer->install(update.package);
}

Status Updates::install_update()
{
    if (!m_endpoint)
        return fail(std::string(no_update_key_text));
    // Held through the install too, so that no check runs beside it.
    std::lock_guard check(m_check_lock);
    // With an update pending, this returns true at once; otherwise it may fetch and download
    // first.
    auto checked = TRY(check_holding_lock());
    if (!checked)
        return fail(std::string(no_update_text));
    // The install at quit, which does not wait for the lock, may have taken it.
    auto update = take_pending();
    if (!update)
        return fail(std::string(no_update_text));
    const std::string version = update->release.version;
    log::info(log_target, "updates: installing {} and restarting", version);
    set_update_state(UpdateState::Installing, version);
    if (auto installed = run_installer(*update); !installed) {
        // The installer's own text marks a new program that is in place but did not start: the
        // state becomes Installed, and every later check refuses to run.
        if (installed.error().text == framework::installed_start_again_text) {
            log::info(log_target, "updates: {} installed; start the program again", version);
            set_update_state(UpdateState::Installed, version);
            return installed;
        }
        // A failed install drops the package: the next check downloads it again.
        log::info(log_target, "updates: install failed: {}", installed.error().text);
        set_update_state(UpdateState::Failed, std::nullopt);
        return installed;
    }
    // On success the state stays Installing.
    return ok();
}

void Updates::start_install_update(std::move_only_function<void(Status)> done)
{
    if (!m_endpoint) {
        if (done)
            done(fail(std::string(no_update_key_text)));
        return;
    }
    // The task reads the queue and m_wake under this same lock, so a request cannot slip in unseen
    // between the task's emptiness check and its wait or sleep.
    std::lock_guard lock(m_mutex);
    m_install_requests.push_back(std::move(done));
    // Cuts a running hourly sleep short; a task that is waiting without a daily check is woken by
    // the condition instead.
    if (m_wake)
        m_wake->request_stop();
    m_work.notify_all();
    // Starts the task if this is its first work, even when the daily loop was never started.
    start_task_locked();
}

void Updates::install_now()
{
    // An empty callback, which run_install_requests does not call.
    start_install_update({});
}

void Updates::run_install_requests()
{
    for (;;) {
        std::move_only_function<void(Status)> done;
        {
            std::lock_guard lock(m_mutex);
            // Requests are taken one at a time and run outside m_mutex, so requests added during
            // an install are served in the same pass, in order.
            if (m_install_requests.empty())
                return;
            done = std::move(m_install_requests.front());
            m_install_requests.pop_front();
        }
        // Runs on the update task, where `done` is called with the outcome.
        auto installed = install_update();
        if (done)
            done(std::move(installed));
    }
}

void Updates::remove_leftovers()
{
    if (m_installer)
        m_installer->remove_leftovers();
}

void Updates::install_at_quit()
{
    // Held when free, so that no check starts beside the install; never
    // waited for: the main thread must not wait on a download, nor on an
    // install on demand, whose clean-up needs the main thread. A check that
    // holds it now finds nothing pending, or ends at once.
    std::unique_lock check(m_check_lock, std::try_to_lock);
    auto update = take_pending();
    if (!update)
        return;
    log::info(log_target, "updates: installing {} at quit", update->release.version);
    // Neither the state nor the hooks are touched; a failure is only logged, and the quit goes on.
    if (auto installed = run_installer(*update); !installed)
        log::info(log_target, "updates: install at quit failed: {}", installed.error().text);
}

bool Updates::check_due() const
{
    std::optional<std::chrono::system_clock::time_point> last;
    {
        std::lock_guard lock(m_mutex);
        last = m_last_check;
    }
    if (!last)
        return true;
    const auto now = m_clock.wall_now();
    // A clock set back to before the last check cannot hold checks off.
    if (now < *last)
        return true;
    // For example, a last check 86399 seconds ago is not due, while one 86400 seconds ago is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= check_period_seconds;
}

void Updates::run_update_task(std::stop_token stop)
{
    // The daily rule's next wake-up, an hour after the end of the last one;
    // none: at once.
    std::optional<std::chrono::steady_clock::time_point> next_wake;
    // Each pass serves install requests first, so they wait only behind a check that is already
    // running, never behind the sleep.
    while (!stop.stop_requested()) {
        run_install_requests();
        std::unique_lock lock(m_mutex);
        // Requests added while the lock was free are served before anything else.
        if (!m_install_requests.empty())
            continue;
        if (!m_daily) {
            // Without the daily rule the task only serves installs: it waits for a request, for
            // start_update_loop or for the stop.
            m_work.wait(lock, stop, [&] { return !m_install_requests.empty() || m_daily; });
            continue;
        }
        // The hourly wake-ups run on the steady clock, while check_due measures the day on the
        // wall clock.
        if (!next_wake || m_clock.now() >= *next_wake) {
            lock.unlock();
            // A failed check has logged its failure and set the state.
            if (check_due())
                (void)check_for_update();
            // Measured from the end of the check, so a long download pushes the next wake-up back.
            next_wake = m_clock.now() + wake_period;
            continue;
        }
        // An install asked for cuts the sleep short; the wake-up stays where
        // it was.
        std::stop_source wake;
        // Published under m_mutex so that start_install_update can stop this sleep; it is reset
        // under the same lock after waking.
        m_wake = wake;
        lock.unlock();
        {
            // Forwards the thread's stop to this sleep, so destruction does not wait up to an
            // hour.
            std::stop_callback forward(stop, [wake]() mutable { wake.request_stop(); });
            // Woken early or not, the loop looks again at what is due.
            (void)m_clock.sleep_for(*next_wake - m_clock.now(), wake.get_token());
        }
        lock.lock();
        m_wake.reset();
    }
}

void Updates::start_task_locked()
{
    // Called with m_mutex held, so two callers cannot both start a thread; the thread uses this
    // object, and the destructor's join keeps the object alive while the thread runs.
    if (!m_loop.joinable())
        m_loop = std::thread([this, stop = m_stop.get_token()] { run_update_task(stop); });
}

void Updates::start_update_loop()
{
    if (!m_endpoint)
        return;
    std::lock_guard lock(m_mutex);
    if (m_daily)
        return;
    // Set only once; the notify wakes a task that is already running for installs but waiting
    // without a daily rule.
    m_daily = true;
    m_work.notify_all();
    start_task_locked();
}

void spawn_update_loop(const std::shared_ptr<Updates>& updates)
{
    // A null pointer is ignored.
    if (updates)
        updates->start_update_loop();
}

void quit_with_update(const framework::AppHandle& app)
{
    // Without an Updates in the app's state, the app just exits.
    if (auto updates = app.try_state<Updates>())
        updates->install_at_quit();
    // Reached when nothing was pending or the install did not end the process.
    app.exit(0);
}

}  // namespace zelmar::updates
