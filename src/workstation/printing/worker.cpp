#include "workstation/printing/worker.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/log.h"
#include "workstation/printing/usb_printers.h"

namespace zelmar::workstation::printing {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation::printing::worker";

// The waits between the tries of an answer: five tries at most.
constexpr std::array<std::chrono::seconds, 4> answer_waits{std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(8), std::chrono::seconds(16)};

}  // namespace

bool ServiceError::retryable() const
{
    return !status || *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

PrinterDiscovery::PrinterDiscovery(PrintingSession& session, platform::UsbPrinterDevices& devices, Clock& clock,
                                   PrintEventSink sink)
    : m_session(session), m_devices(devices), m_clock(clock), m_sink(std::move(sink))
{
}

void PrinterDiscovery::turn()
{
    auto quick = list_usb_printers(m_devices, false);
    if (!quick) {
        log::info(log_target, "listing USB printers failed: {}", quick.error().text);
    } else if (auto identities = printer_identities(*quick); identities != m_identities) {
        auto detailed = list_usb_printers(m_devices, true);
        // A detailed scan that fails leaves the quick list, without device IDs.
        m_printers = detailed ? std::move(*detailed) : std::move(*quick);
        m_identities = printer_identities(m_printers);
        log::info(log_target, "USB printers: {}", m_printers.size());
        m_sink(PrintEvent{PrintEvent::Printers{printer_labels(m_printers)}});
        m_report_due = true;
    }

    auto token = m_session.token();
    if (!token)
        return;
    const auto now = m_clock.now();
    const bool stale = !m_reported_at || now - *m_reported_at >= report_refresh;
    if (!m_report_due && !stale && *token == m_reported_token)
        return;
    auto reported = m_session.report_printers(*token, printers_report_json(m_printers));
    if (!reported) {
        log::info(log_target, "reporting printers failed: {}", reported.error().text);
        return;
    }
    m_reported_at = now;
    m_reported_token = std::move(*token);
    m_report_due = false;
}

void PrinterDiscovery::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        turn();
        m_clock.sleep_for(discovery_period, stop);
    }
}

PrintJobLoop::PrintJobLoop(PrintingSession& session, PrintOutputs outputs, Clock& clock, PrintEventSink sink)
    : m_session(session), m_outputs(outputs), m_clock(clock), m_sink(std::move(sink))
{
}

bool PrintJobLoop::turn(std::stop_token stop)
{
    auto token = m_session.token();
    if (!token)
        return m_clock.sleep_for(no_token_pause, stop);

    auto polled = m_session.next_print_job(*token, print_job_wait, stop);
    if (!polled) {
        log::info(log_target, "print job poll failed: {}", polled.error().text);
        const bool forbidden = polled.error().status == 403;
        return m_clock.sleep_for(forbidden ? forbidden_pause : poll_failure_pause, stop);
    }
    if (!*polled)
        return !stop.stop_requested();
    const PrintJobOrder& job = **polled;

    // The service hands a job out again when our answer did not reach it; it
    // gets the answer it should have had, and nothing prints twice.
    if (auto seen = std::ranges::find(m_handled, job.id, &Handled::id); seen != m_handled.end()) {
        log::info(log_target, "print job seen before: answered, not printed again");
        answer(*token, job.id, seen->error, stop);
        return !stop.stop_requested();
    }

    PrintResult<PrintTarget> printed = [&]() -> PrintResult<PrintTarget> {
        auto document = base64::decode(job.payload);
        if (!document)
            return std::unexpected(PrintError::other("payload: " + document.error().text));
        return print_document(m_outputs, job.device_key, job.queue_name, *document);
    }();

    std::optional<std::string> error;
    if (printed) {
        log::info(log_target, "print job printed ({})", print_target_name(*printed));
        m_sink(PrintEvent{PrintEvent::Printed{*printed}});
    } else {
        error = printed.error().text();
        log::info(log_target, "print job failed: {}", *error);
        m_sink(PrintEvent{PrintEvent::Failed{*error}});
    }
    if (m_handled.size() == remembered_jobs)
        m_handled.pop_front();
    m_handled.push_back({job.id, error});

    answer(*token, job.id, error, stop);
    return !stop.stop_requested();
}

void PrintJobLoop::answer(const std::string& token, const std::string& id, const std::optional<std::string>& error,
                          std::stop_token stop)
{
    for (std::size_t tried = 1;; ++tried) {
        auto answered = m_session.report_print_result(token, id, error);
        if (answered)
            return;
        if (!answered.error().retryable() || tried > answer_waits.size()) {
            log::info(log_target, "answering the print job failed: {}", answered.error().text);
            return;
        }
        log::info(log_target, "answering the print job failed ({}); again", answered.error().text);
        if (!m_clock.sleep_for(answer_waits[tried - 1], stop))
            return;
    }
}

void PrintJobLoop::run(std::stop_token stop)
{
    while (!stop.stop_requested())
        turn(stop);
}

}  // namespace zelmar::workstation::printing
