/*
 * Builds the workstation, loads its stored token, runs and stops its threads, and publishes status
 * changes. create fills in the default parts (HTTP client, clock, printers, print queues), and
 * start spawns the card watcher, the printing workers and the pairing check through spawn, which
 * gives each thread the shared stop token. load_token reconciles the credential store's answer
 * with any pairing settled meanwhile, and publish_status is the single place where status changes
 * reach the hooks, outside the status lock.
 */
#include "workstation/workstation.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "framework/app.h"
#include "platform/http_client.h"
#include "platform/pcsc.h"
#include "platform/print_queues.h"
#include "platform/usb_printer_devices.h"
#include "workstation/posting.h"
#include "workstation/printing/worker.h"

namespace zelmar::workstation {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation";

}  // namespace

Result<std::shared_ptr<Workstation>> Workstation::create(std::string_view api_base, bool auto_pair,
                                                         WorkstationParts parts)
{
    // With an injected HTTP client the ApiClient is built directly; otherwise ApiClient::create
    // may fail, and TRY returns that error from create.
    auto api = parts.http ? ApiClient(api_base, std::move(parts.http)) : TRY(ApiClient::create(api_base));
    WorkstationStatus status;
    status.auto_pair = auto_pair;
    auto session = std::make_shared<WorkstationSession>(std::move(api), std::string(api_base), std::move(parts.credentials));
    Clock& clock = parts.clock ? *parts.clock : real_clock();
    // The constructor is private, so make_shared cannot reach it; the shared_ptr is built from
    // new.
    std::shared_ptr<Workstation> workstation(new Workstation(std::move(session), clock, std::move(parts.hooks), status));
    workstation->m_usb_printers = parts.usb_printers ? std::move(parts.usb_printers) : platform::make_usb_printer_devices();
    workstation->m_print_queues = parts.print_queues ? std::move(parts.print_queues) : platform::make_print_queues();
    workstation->m_answer_wait = parts.answer_wait;
    return workstation;
}

bool Workstation::load_token()
{
    auto& answer = m_session->token_answer();
    if (answer.known())
        return true;
    // The store call is bracketed by begin_read and end_read on the session's answer; end_read
    // gets whether the store answered at all.
    answer.begin_read();
    auto token = read_stored_token(m_session->credentials(), m_session->account());
    // take_stored_token runs only when the store answered, and it can still refuse when a pairing,
    // unpairing or revocation made the token known first.
    const bool taken = token && m_session->take_stored_token(*token);
    answer.end_read(token.has_value());
    // exchange makes exactly one call the first, even across threads, and that decides the log
    // wording.
    const bool first = !m_token_read_before.exchange(true);
    if (!token) {
        if (first) {
            log::info(log_target, "workstation token not read: {}", token.error().text);
            log::info(log_target, "workstation API {}, paired: false", m_session->account());
        }
        return false;
    }
    // A pairing, unpairing or revocation meanwhile said what holds now.
    const bool paired = taken ? token->has_value() : status().paired;
    // Shown first, logged after: a reader of the log finds the status told.
    if (taken)
        publish_status([&](WorkstationStatus& status) { status.paired = paired; });
    if (first)
        log::info(log_target, "workstation API {}, paired: {}", m_session->account(), paired);
    else if (taken)
        log::info(log_target, "workstation token read, paired: {}", paired);
    return true;
}

Workstation::Workstation(std::shared_ptr<WorkstationSession> session, Clock& clock, WorkstationHooks hooks,
                         WorkstationStatus status)
    : m_session(std::move(session)), m_clock(&clock), m_hooks(std::move(hooks)), m_status(std::move(status))
{
}

Workstation::~Workstation()
{
    // The threads hold the workstation, so the last of them may be the one
    // that lets it go: that one cannot wait for itself.
    m_stop.request_stop();
    for (auto& thread : m_threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}

Status Workstation::start(const std::shared_ptr<Workstation>& self, const framework::AppHandle& app)
{
    self->m_lang = *app.state<i18n::Lang>();
    // The card-reader watcher and the printing workers start here, before the
    // pairing check, each with self->spawn and the language above.
    // Without a smart-card service (tests that leave it out) no reader is watched.
    if (auto pcsc = app.try_state<platform::Pcsc>())
        TRY_STATUS(self->spawn([self, app, pcsc](std::stop_token stop) {
            card_watcher_thread(self, app, *pcsc, std::move(stop));
        }));
    TRY_STATUS(printing::start_printing_workers(self));
    TRY_STATUS(self->spawn([self, app](std::stop_token stop) { pairing_check_thread(self, app, std::move(stop)); }));
    return ok();
}

Status Workstation::spawn(std::function<void(std::stop_token)> body)
{
    std::lock_guard lock(m_threads_mutex);
    try {
        // The lambda takes the stop token now, so every thread watches the same m_stop;
        // std::thread throws system_error when it cannot start one.
        m_threads.emplace_back([body = std::move(body), stop = m_stop.get_token()]() mutable { body(stop); });
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return ok();
}

void Workstation::stop()
{
    m_stop.request_stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_threads_mutex);
        // Threads are swapped out under the lock and joined outside it, so a thread calling spawn
        // while stopping does not deadlock, and a second stop finds none.
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

WorkstationStatus Workstation::status() const
{
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void Workstation::publish_status(const std::function<void(WorkstationStatus&)>& change)
{
    std::optional<WorkstationStatus> changed;
    {
        std::lock_guard lock(m_status_mutex);
        // The old copy is compared after change runs; an unchanged status, such as setting readers
        // to its current count, calls no hook.
        const WorkstationStatus old = m_status;
        change(m_status);
        if (m_status != old)
            changed = m_status;
    }
    if (!changed)
        return;
    // The hooks run on a copy after the lock is released, so they may call status() again without
    // deadlock.
    if (m_hooks.refresh_tray)
        m_hooks.refresh_tray(*changed);
    if (m_hooks.emit_event)
        m_hooks.emit_event(*changed);
}

void Workstation::set_last_line(std::string line)
{
    publish_status([&](WorkstationStatus& status) { status.last_line = std::move(line); });
}

void Workstation::set_reader_count(std::uint32_t count)
{
    publish_status([&](WorkstationStatus& status) { status.readers = count; });
}

void Workstation::clear_revoked()
{
    publish_status([](WorkstationStatus& status) { status.revoked = false; });
}

}  // namespace zelmar::workstation
