/*
 * Turns card-reader watcher events into status changes: a reader count goes straight to the
 * workstation, while each chip read, good or failed, goes to a detached thread that posts it
 * through the session and words the outcome. WatcherSink counts those threads in a Postings block
 * it shares with each of them by shared_ptr. Its destructor can therefore block until the count is
 * zero, while the mutex outlives the sink for the last thread to unlock it.
 */
#include "workstation/posting.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "core/i18n/texts.h"
#include "platform/pcsc.h"
#include "workstation/session.h"
#include "workstation/tlv.h"
#include "workstation/workstation.h"

namespace zelmar::workstation {

namespace {

using Kind = ReadOutcome::Kind;
using i18n::Msg;

constexpr std::string_view log_target = "zelmar_desktop::workstation";

constexpr std::uint8_t surname_tag = 7;
constexpr std::uint8_t given_names_tag = 8;

}  // namespace

std::optional<std::string> outcome_line(i18n::Lang lang, const ReadOutcome& outcome,
                                        const std::optional<std::string>& name, const Clock& clock)
{
    // Only the first three outcomes show the name, only Refused its code; each
    // text gets the pairs it holds and no other, so that a name or a code
    // that looks like a placeholder stays as it is.
    const std::string time = now_hhmm(clock);
    const auto fill = [&](Msg msg, std::initializer_list<i18n::Placeholder> values) {
        return i18n::fill_placeholders(i18n::translate(lang, msg), values);
    };
    // With a name, the text that holds {name}; without one, its nameless twin; both get {time}.
    const auto named = [&](Msg with_name, Msg without) {
        return name ? fill(with_name, {{"time", time}, {"name", *name}}) : fill(without, {{"time", time}});
    };
    switch (outcome.kind) {
    case Kind::Recorded: return named(Msg::CardReadRecorded, Msg::EidRecorded);
    case Kind::AlreadyRead: return named(Msg::CardReadAlreadyToday, Msg::AlreadyReadToday);
    case Kind::NoSessionToday: return named(Msg::CardReadNoSession, Msg::NoAppointmentToday);
    case Kind::Refused: return fill(Msg::RefusedByService, {{"time", time}, {"code", outcome.code}});
    case Kind::ChipUnreadable: return fill(Msg::ChipUnreadable, {{"time", time}});
    case Kind::NotEid: return fill(Msg::NotBelgianEid, {{"time", time}});
    case Kind::Interrupted: return std::nullopt;
    case Kind::Unreachable: return fill(Msg::ServiceUnreachable, {{"time", time}});
    case Kind::NotPaired: return fill(Msg::CardButNotPaired, {{"time", time}});
    // Revoked takes no placeholders: its translated text is returned as it is, with no time.
    case Kind::Revoked: return std::string(i18n::translate(lang, Msg::Revoked));
    }
    return std::nullopt;
}

std::optional<std::string> holder_name(const ChipRead& read)
{
    // A file that does not parse gives no name, not a partial one.
    const auto fields = parse_tlv(read.identity_file);
    if (!fields)
        return std::nullopt;
    std::string name;
    // Given names go first: given names "X Y" and surname "Z" give "X Y Z".
    for (std::uint8_t tag : {given_names_tag, surname_tag}) {
        const std::string part = tlv_text(*fields, tag);
        // Empty parts are skipped, so a surname alone gives just the surname, with no leading
        // space.
        if (part.empty())
            continue;
        if (!name.empty())
            name += ' ';
        name += part;
    }
    if (name.empty())
        return std::nullopt;
    return name;
}

void post_read_thread(const framework::AppHandle& app, const std::shared_ptr<Workstation>& workstation,
                      ChipReadResult read, std::optional<std::string> name, i18n::Lang lang)
{
    const WorkstationSession& session = *workstation->session();
    // Taken before posting, so the revocation below names the token the read was sent with, even
    // if a pairing replaces it meanwhile.
    const std::optional<std::string> token = session.token();
    const ReadOutcome outcome = session.post_read(read, token, workstation->clock(), workstation->stop_token());
    if (outcome.kind == Kind::Revoked) {
        workstation->on_revoked(app, *token);
        // A pairing made while the read was on its way holds a new token:
        // the 401 was about the old one, and this computer is not revoked.
        if (session.token())
            return;
    }
    if (auto line = outcome_line(lang, outcome, name, workstation->clock()))
        workstation->set_last_line(std::move(*line));
}

WatcherSink::WatcherSink(std::shared_ptr<Workstation> workstation, framework::AppHandle app, i18n::Lang lang)
    : m_workstation(std::move(workstation)), m_app(std::move(app)), m_lang(lang)
{
}

WatcherSink::~WatcherSink()
{
    wait_for_postings();
}

void WatcherSink::handle_watcher_event(WatcherEvent event)
{
    if (const auto* readers = std::get_if<WatcherEvent::Readers>(&event.event)) {
        m_workstation->set_reader_count(static_cast<std::uint32_t>(readers->count));
        return;
    }
    // Any event that is not Readers is taken to be a Read; std::get would throw
    // std::bad_variant_access for any other alternative.
    ChipReadResult read = std::move(std::get<WatcherEvent::Read>(event.event).result);
    std::optional<std::string> name;
    // A failed read gets no sending line and no name, but still a posting thread, which words the
    // failure.
    if (read) {
        if (m_workstation->session()->token())
            m_workstation->set_last_line(i18n::fill_placeholders(i18n::translate(m_lang, Msg::SendingRead),
                                                                 {{"time", now_hhmm(m_workstation->clock())}}));
        name = holder_name(*read);
    }

    {
        // The count rises before the thread exists, so a wait that begins now cannot see zero
        // while the read is still to be posted.
        std::lock_guard lock(m_postings->mutex);
        ++m_postings->running;
    }
    try {
        // The thread holds its own copies of the app, workstation and Postings pointers, so it
        // does not depend on the sink; detaching lets the watcher go on at once.
        std::thread([app = m_app, workstation = m_workstation, read = std::move(read), name = std::move(name),
                     lang = m_lang, postings = m_postings]() mutable {
            post_read_thread(app, workstation, std::move(read), std::move(name), lang);
            // Decrement and notify under the lock, so a waiter cannot miss the wake between its
            // check and its wait.
            std::lock_guard lock(postings->mutex);
            --postings->running;
            postings->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // The read is neither posted nor worded; the watcher goes on.
        log::info(log_target, "failed to spawn thread");
        // Undoing the increment keeps wait_for_postings and the destructor from blocking for a
        // thread that never started.
        std::lock_guard lock(m_postings->mutex);
        --m_postings->running;
        m_postings->ended.notify_all();
    }
}

void WatcherSink::wait_for_postings() const
{
    std::unique_lock lock(m_postings->mutex);
    m_postings->ended.wait(lock, [&] { return m_postings->running == 0; });
}

void card_watcher_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app,
                         platform::Pcsc& pcsc, std::stop_token stop)
{
    // The language is read once, when the watcher starts; the sink lives on this stack, so when
    // watch_readers returns on stop its destructor waits for the postings.
    WatcherSink sink(workstation, app, workstation->language());
    watch_readers(pcsc, std::move(stop), [&](WatcherEvent event) { sink.handle_watcher_event(std::move(event)); },
                  workstation->clock());
}

}  // namespace zelmar::workstation
