/*
 * Runs the card-reader loop: a Watcher keeps reconnecting to the smart-card service and, on each
 * context, lists readers, waits for status changes and reads newly inserted cards, telling the
 * sink reader counts and reads. run owns the outer reconnect loop and watch one context's turns.
 * reconcile keeps the tracked states in line with the listed names, and look_at spots insertions,
 * which read_inserted hands to connect_and_read and read_connected. The count fields outlive each
 * context, so an outage's 0 is sent once.
 */
#include "workstation/watcher.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/pcsc.h"

namespace zelmar::workstation {
namespace {

using platform::PcscCode;
using platform::ReaderState;

constexpr std::string_view log_target = "zelmar_desktop::workstation::watcher";

// Reader names are bytes; the log is UTF-8.
std::string shown(const std::string& name)
{
    return text::to_valid_utf8(name);
}

bool ends_context(PcscCode code)
{
    // These codes mean the context is gone: watch returns false and run makes a new one.
    return code == PcscCode::NoService || code == PcscCode::ServiceStopped || code == PcscCode::InvalidHandle;
}

// A wait that came back at once without news about any reader.
bool nothing_changed(const std::vector<ReaderState>& states)
{
    return std::all_of(states.begin(), states.end(), [](const ReaderState& state) {
        // The changed bit is masked out so only the reported state itself is compared; every state
        // equal to its last known one counts as no news.
        return (state.event_state & ~platform::reader_state_changed) ==
               (state.current_state & ~platform::reader_state_changed);
    });
}

class Watcher {
public:
    Watcher(platform::Pcsc& pcsc, std::stop_token stop, const WatcherCallback& sink, Clock& clock)
        : m_pcsc(pcsc), m_stop(std::move(stop)), m_sink(sink), m_clock(clock)
    {
    }

    void run()
    {
        while (!m_stop.stop_requested()) {
            auto context = m_pcsc.establish_context();
            if (!context) {
                // Once per outage, not at every attempt.
                if (!(m_count_sent && m_last_count == 0)) {
                    log::info(log_target, "PC/SC not available yet: {}", context.error().text);
                    send_count(0);
                }
                m_clock.sleep_for(service_retry_pause, m_stop);
                continue;
            }
            // The context lives only in this iteration, so it is released before the next attempt
            // and on return.
            const bool stopped = watch(**context);
            if (stopped)
                return;
            log::info(log_target, "PC/SC service stopped; reconnecting");
        }
    }

private:
    // Turns on one context; true when it ended because stop was requested,
    // false when the context ended under it.
    bool watch(platform::PcscContext& context)
    {
        std::vector<ReaderState> states;
        // present maps each reader name to whether a card was in it at the last look; states is
        // the array the status-change wait gets, each carrying its last known state in
        // current_state.
        std::map<std::string, bool> present;
        bool idle_last_turn = false;
        for (;;) {
            if (m_stop.stop_requested())
                return true;

            std::vector<std::string> names;
            if (auto listed = context.list_readers()) {
                names = std::move(*listed);
            } else if (ends_context(listed.error().code)) {
                return false;
            } else if (listed.error().code != PcscCode::NoReadersAvailable) {
                log::warn(log_target, "listing readers failed: {}", listed.error().text);
                m_clock.sleep_for(reader_retry_pause, m_stop);
                continue;
            }

            reconcile(names, states, present);
            // Example: going from two readers to one sends Readers{1}; an unchanged count sends
            // nothing after the first turn.
            if (!m_count_sent || states.size() != m_last_count)
                send_count(states.size());
            if (states.empty()) {
                m_clock.sleep_for(reader_retry_pause, m_stop);
                continue;
            }

            bool idle = false;
            if (auto waited = context.get_status_change(states, status_wait); !waited) {
                const PcscCode code = waited.error().code;
                if (code == PcscCode::Timeout) {
                    // The wait itself paced the turn.
                } else if (code == PcscCode::UnknownReader || code == PcscCode::ReaderUnavailable) {
                    // These count as an idle turn, so a vanished reader that is still listed falls
                    // under the spin guard below.
                    idle = true;
                } else if (ends_context(code)) {
                    return false;
                } else {
                    log::warn(log_target, "waiting for a card failed: {}", waited.error().text);
                    m_clock.sleep_for(reader_retry_pause, m_stop);
                }
            } else {
                idle = nothing_changed(states);
                for (ReaderState& state : states) {
                    look_at(context, state, present);
                    // Copying event_state into current_state tells the next wait what is already
                    // known, so it blocks until something else changes.
                    state.current_state = state.event_state;
                }
            }
            // A reader that keeps answering at once (one that vanished but is
            // still listed) would spin this loop; after a second such turn
            // in a row, pause as after a failure.
            if (idle && idle_last_turn)
                m_clock.sleep_for(reader_retry_pause, m_stop);
            idle_last_turn = idle;
        }
    }

    void reconcile(const std::vector<std::string>& names, std::vector<ReaderState>& states,
                   std::map<std::string, bool>& present)
    {
        const auto listed = [&](const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        // Readers no longer listed lose both their state and their card flag, so a reader plugged
        // back in starts afresh and a card in it is read again.
        std::erase_if(states, [&](const ReaderState& state) { return !listed(state.name); });
        std::erase_if(present, [&](const auto& entry) { return !listed(entry.first); });
        for (const std::string& name : names) {
            const bool known = std::any_of(states.begin(), states.end(),
                                           [&](const ReaderState& state) { return state.name == name; });
            if (known)
                continue;
            log::info(log_target, "reader connected: {}", shown(name));
            // reader_state_unaware makes the first wait report the reader's actual state at once.
            states.push_back(ReaderState{name, platform::reader_state_unaware, 0});
        }
    }

    void look_at(platform::PcscContext& context, const ReaderState& state, std::map<std::string, bool>& present)
    {
        const bool card = (state.event_state & platform::reader_state_present) != 0;
        // A reader seen for the first time has no earlier card (had_card is false), so a card
        // already in it at start-up is read.
        auto [entry, added] = present.try_emplace(state.name, card);
        const bool had_card = !added && entry->second;
        entry->second = card;
        if (card && !had_card)
            read_inserted(context, state);
        else if (!card && had_card)
            log::info(log_target, "card removed from {}", shown(state.name));
    }

    void read_inserted(platform::PcscContext& context, const ReaderState& state)
    {
        log::info(log_target, "card inserted in {}", shown(state.name));
        // A mute card is not connected to; it becomes a reader error result.
        ChipReadResult result = (state.event_state & platform::reader_state_mute)
                                    ? std::unexpected(ChipReadError::reader("the card gives no answer to reset"))
                                    : connect_and_read(context, state.name);
        if (result)
            log::info(log_target, "chip read: {} + {} + {} bytes", result->identity_file.size(),
                      result->identity_signature.size(), result->rrn_certificate.size());
        else
            log::info(log_target, "chip not read: {}", result.error().text());
        m_sink(WatcherEvent{WatcherEvent::Read{std::move(result)}});
    }

    ChipReadResult connect_and_read(platform::PcscContext& context, const std::string& reader)
    {
        for (int attempt = 1;; ++attempt) {
            auto card = context.connect(reader);
            if (card)
                return read_connected(**card);  // the card disconnects as it goes
            // Only a sharing violation is retried, up to connect_attempts connections in all with
            // sharing_retry_pause between; with 6 attempts that is at most 5 pauses.
            if (card.error().code != PcscCode::SharingViolation || attempt == connect_attempts)
                return std::unexpected(chip_read_error(card.error()));
            m_clock.sleep_for(sharing_retry_pause, m_stop);
        }
    }

    ChipReadResult read_connected(platform::PcscCard& card)
    {
        for (int rereads = 0;; ++rereads) {
            ChipReadResult result = [&]() -> ChipReadResult {
                if (auto began = card.begin_transaction(); !began)
                    return std::unexpected(chip_read_error(began.error()));
                ChipReadResult read = read_card(transmit_to_card(card));
                // The read's result stands whatever the end of the transaction says.
                (void)card.end_transaction();
                return read;
            }();
            // Only a reset by another program is read again, after a reconnect, at most
            // reset_rereads times: up to reset_rereads + 1 reads in all.
            if (result || result.error().kind() != ChipReadError::Kind::Reset || rereads == reset_rereads)
                return result;
            log::info(log_target, "card reset by another program; reading again");
            if (auto again = card.reconnect(); !again)
                return std::unexpected(chip_read_error(again.error()));
        }
    }

    void send_count(std::size_t count)
    {
        m_count_sent = true;
        m_last_count = count;
        m_sink(WatcherEvent{WatcherEvent::Readers{count}});
    }

    platform::Pcsc& m_pcsc;
    std::stop_token m_stop;
    const WatcherCallback& m_sink;
    Clock& m_clock;
    // Kept across contexts, so an outage reports 0 once.
    bool m_count_sent = false;
    std::size_t m_last_count = 0;
};

}  // namespace

void watch_readers(platform::Pcsc& pcsc, std::stop_token stop, const WatcherCallback& sink, Clock& clock)
{
    Watcher(pcsc, std::move(stop), sink, clock).run();
}

}  // namespace zelmar::workstation
