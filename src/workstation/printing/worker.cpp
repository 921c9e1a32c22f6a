/*
 * Runs the workstation's two printing threads and turns what they find into workstation status.
 * PrinterDiscovery scans the USB printers, takes a detailed scan only when the set of printer
 * identities changes, and reports the list to the service through a PrintingSession. PrintJobLoop
 * long-polls that session for jobs, prints each through PrintOutputs, remembers recent job ids and
 * answers each job with retries. Both threads send PrintEvents into one shared sink, built by
 * start_printing_workers, which passes them to Workstation::apply_print_event while the
 * workstation still exists. WorkstationPrintingSession is the PrintingSession that forwards to the
 * workstation session's token and service client.
 */
#include "workstation/printing/worker.h"

#include <algorithm>

#include "base/base64.h"
#include "base/log.h"
#include "core/i18n/texts.h"
#include "workstation/session.h"
#include "workstation/status.h"
#include "workstation/workstation.h"
#include "workstation/printing/usb_printers.h"

namespace zelmar::workstation::printing {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation::printing::worker";

// The answer to a job is tried five times at most, 2, 4, 8 and 16 s apart.
constexpr RetryPolicy answer_retry{std::chrono::seconds(2), std::chrono::seconds(16), std::chrono::seconds(30)};

}  // namespace

WorkstationPrintingSession::WorkstationPrintingSession(std::shared_ptr<WorkstationSession> session)
    : m_session(std::move(session))
{
}

std::optional<std::string> WorkstationPrintingSession::token()
{
    return m_session->token();
}

ApiResult<void> WorkstationPrintingSession::report_printers(const std::string& token, const nlohmann::json& devices)
{
    return m_session->api().report_printers(token, devices);
}

ApiResult<std::optional<PrintJob>> WorkstationPrintingSession::next_print_job(const std::string& token,
                                                                             std::chrono::seconds wait,
                                                                             std::stop_token stop)
{
    // The client takes the wait as a whole number of seconds, so print_job_wait goes out as 25.
    return m_session->api().next_print_job(token, static_cast<std::uint64_t>(wait.count()), std::move(stop));
}

ApiResult<void> WorkstationPrintingSession::report_print_result(const std::string& token, const std::string& job_id,
                                                                const std::optional<std::string>& error)
{
    return m_session->api().report_print_result(token, job_id, error);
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
        // Taken from the list kept, not from the quick scan, so the next turn compares against
        // what the workstation was told, even when the detailed scan saw a different set.
        m_identities = printer_identities(m_printers);
        log::info(log_target, "USB printers: {}", m_printers.size());
        m_sink(PrintEvent{PrintEvent::Printers{printer_labels(m_printers)}});
        m_report_due = true;
    }

    auto token = m_session.token();
    if (!token)
        return;
    const auto now = m_clock.now();
    // A list never reported counts as stale, so the first report needs no change. With
    // report_refresh at 600 s, a report sent at t is sent again from the first turn at or after t
    // + 600 s.
    const bool stale = !m_reported_at || now - *m_reported_at >= report_refresh;
    // A token that differs from the one last reported also forces a report, so the service sees
    // the list under the new token.
    if (!m_report_due && !stale && *token == m_reported_token)
        return;
    auto reported = m_session.report_printers(*token, printers_report_json(m_printers));
    if (!reported) {
        log::info(log_target, "reporting printers failed: {}", reported.error().text());
        // The bookkeeping below runs only on success, so a due or stale report is tried again on
        // the next turn, 3 s later.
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

    if (!m_pace.begin(stop))
        return false;
    auto polled = m_session.next_print_job(*token, print_job_wait, stop);
    // Checked before the result, so a poll ended by stop is neither logged nor followed by a
    // pause, whatever it returned.
    if (stop.stop_requested())
        return false;  // the poll was cut short: no failure to tell
    if (!polled) {
        log::info(log_target, "print job poll failed: {}", polled.error().text());
        // A 403 pauses 600 s instead of 5 s, so a workstation the service forbids polls at most
        // about six times an hour.
        const bool forbidden = polled.error().status == 403;
        return m_clock.sleep_for(forbidden ? forbidden_pause : poll_failure_pause, stop);
    }
    // No job came within the wait, so the next turn polls again at once, paced only by m_pace.
    if (!*polled)
        return !stop.stop_requested();
    const PrintJob& job = **polled;

    // The service hands a job out again when our answer did not reach it; it
    // gets the answer it should have had, and nothing prints twice.
    if (auto seen = std::ranges::find(m_handled, job.id, &Handled::id); seen != m_handled.end()) {
        log::info(log_target, "print job seen before: answered, not printed again");
        // The stored error is sent unchanged: none for a printed job, the same text for a failed
        // one.
        answer(*token, job.id, seen->error, stop);
        return !stop.stop_requested();
    }

    // A payload that is not valid base64 fails the job as Other before any printer is touched.
    // Otherwise print_document picks the output from the job's device key and queue name.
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
    // Recorded before the answer is sent, so a job whose answer never reaches the service is still
    // recognized when it is handed out again. At 64 entries the oldest id is dropped: the 65th job
    // pushes out the first, which is no longer recognized after that.
    if (m_handled.size() == remembered_jobs)
        m_handled.pop_front();
    m_handled.push_back({job.id, error});

    answer(*token, job.id, error, stop);
    return !stop.stop_requested();
}

void PrintJobLoop::answer(const std::string& token, const std::string& id, const std::optional<std::string>& error,
                          std::stop_token stop)
{
    // One try more than the number of delays the policy yields; with the four delays of
    // answer_retry, that is five. It is static, so it is computed on the first answer only.
    static const std::size_t tries = retry_delays(answer_retry).size() + 1;
    std::size_t sent = 0;
    auto answered = send_report(
        m_clock, answer_retry,
        [&] {
            auto result = m_session.report_print_result(token, id, error);
            // sent counts only retryable failures, and "again" is logged only while tries remain.
            // The fifth retryable failure is therefore logged below as the final failure, as is
            // any failure not worth another try.
            if (!result && result.error().retryable() && ++sent < tries)
                log::info(log_target, "answering the print job failed ({}); again", result.error().text());
            return result;
        },
        stop);
    // The job stays unanswered; when the service hands it out again, it gets
    // this answer then.
    if (!answered)
        log::info(log_target, "answering the print job failed: {}", answered.error().text());
}

void PrintJobLoop::run(std::stop_token stop)
{
    // turn's result is not needed here, because the loop condition checks stop itself.
    while (!stop.stop_requested())
        turn(stop);
}

void printer_discovery_worker(PrintingSession& session, platform::UsbPrinterDevices& devices, Clock& clock,
                              PrintEventSink sink, std::stop_token stop)
{
    PrinterDiscovery(session, devices, clock, std::move(sink)).run(std::move(stop));
}

void print_job_worker(PrintingSession& session, PrintOutputs outputs, Clock& clock, PrintEventSink sink,
                      std::stop_token stop)
{
    PrintJobLoop(session, outputs, clock, std::move(sink)).run(std::move(stop));
}

void printer_discovery_thread(std::shared_ptr<PrintingSession> session,
                              std::shared_ptr<platform::UsbPrinterDevices> devices, Clock& clock,
                              PrintEventSink sink, std::stop_token stop)
{
    // The shared pointers passed by value keep the session and the devices alive for as long as
    // the thread body runs.
    printer_discovery_worker(*session, *devices, clock, std::move(sink), std::move(stop));
}

void print_job_thread(std::shared_ptr<PrintingSession> session, std::shared_ptr<platform::UsbPrinterDevices> devices,
                      std::shared_ptr<platform::PrintQueues> queues, Clock& clock, PrintEventSink sink,
                      std::stop_token stop)
{
    print_job_worker(*session, {*devices, *queues}, clock, std::move(sink), std::move(stop));
}

PrintEventSink forward_print_event(const std::shared_ptr<Workstation>& workstation, i18n::Lang lang)
{
    // Once the workstation is gone, lock yields nothing and the event is dropped.
    return [weak = std::weak_ptr<Workstation>(workstation), lang](const PrintEvent& event) {
        if (auto held = weak.lock())
            held->apply_print_event(event, lang);
    };
}

Status start_printing_workers(const std::shared_ptr<Workstation>& workstation)
{
    auto session = std::make_shared<WorkstationPrintingSession>(workstation->session());
    auto devices = workstation->usb_printers();
    auto queues = workstation->print_queues();
    Clock& clock = workstation->clock();
    // The sink is built once and held through a shared pointer. Each thread gets a small lambda
    // that copies only that pointer, so both threads call the same function object.
    auto sink = std::make_shared<const PrintEventSink>(forward_print_event(workstation, workstation->language()));
    auto shared_sink = [sink](const PrintEvent& event) { (*sink)(event); };

    TRY_STATUS(workstation->spawn([session, devices, &clock, shared_sink](std::stop_token stop) {
        printer_discovery_thread(session, devices, clock, shared_sink, std::move(stop));
    }));
    // When this spawn fails, the discovery thread started above keeps running and the failure is
    // returned.
    TRY_STATUS(workstation->spawn([session, devices, queues, &clock, shared_sink](std::stop_token stop) {
        print_job_thread(session, devices, queues, clock, shared_sink, std::move(stop));
    }));
    return ok();
}

}  // namespace zelmar::workstation::printing

namespace zelmar::workstation {

void Workstation::apply_print_event(const printing::PrintEvent& event, i18n::Lang lang)
{
    using printing::PrintEvent;
    // A Printers event only replaces the status's printer labels and sets no last line.
    if (const auto* printers = std::get_if<PrintEvent::Printers>(&event.value)) {
        publish_status([&](WorkstationStatus& status) { status.printers = printers->labels; });
        return;
    }
    // Read once for either message, as hours and minutes of the workstation's clock.
    const std::string time = now_hhmm(*m_clock);
    if (std::holds_alternative<PrintEvent::Printed>(event.value)) {
        set_last_line(i18n::fill_placeholders(i18n::translate(lang, i18n::Msg::Printed), {{"time", time}}));
    } else if (const auto* failed = std::get_if<PrintEvent::Failed>(&event.value)) {
        set_last_line(i18n::fill_placeholders(i18n::translate(lang, i18n::Msg::PrintFailed),
                                              {{"time", time}, {"error", failed->error}}));
    }
}

}  // namespace zelmar::workstation
