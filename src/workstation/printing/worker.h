#pragma once

// The two printing threads: the printer discovery, which scans the USB
// printers every 3 s, tells the workstation which are there and reports them
// to the service; and the print-job loop, which long-polls the service for
// jobs, prints each and answers it with its outcome.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/long_poll_pace.h"
#include "base/result.h"
#include "core/i18n/lang.h"
#include "workstation/api.h"
#include "workstation/printing/printing.h"

namespace zelmar::workstation {
class Workstation;
class WorkstationSession;
}  // namespace zelmar::workstation

namespace zelmar::workstation::printing {

// What the printing threads need of the workstation's service session: its
// token and three requests of the service client (workstation/api.h). The
// calls block the calling thread and may come from both threads at once.
class PrintingSession {
public:
    virtual ~PrintingSession() = default;
    // The stored workstation token; none while the computer is not paired.
    virtual std::optional<std::string> token() = 0;
    virtual ApiResult<void> report_printers(const std::string& token, const nlohmann::json& devices) = 0;
    // Waits up to `wait` for a job; none when the service has none. `stop`
    // ends the wait at once.
    virtual ApiResult<std::optional<PrintJob>> next_print_job(const std::string& token, std::chrono::seconds wait,
                                                              std::stop_token stop) = 0;
    // Without an error: printed.
    virtual ApiResult<void> report_print_result(const std::string& token, const std::string& job_id,
                                                const std::optional<std::string>& error) = 0;
};

// The session of the program: the workstation's, with its service client.
class WorkstationPrintingSession final : public PrintingSession {
public:
    explicit WorkstationPrintingSession(std::shared_ptr<WorkstationSession> session);

    std::optional<std::string> token() override;
    ApiResult<void> report_printers(const std::string& token, const nlohmann::json& devices) override;
    ApiResult<std::optional<PrintJob>> next_print_job(const std::string& token, std::chrono::seconds wait,
                                                      std::stop_token stop) override;
    ApiResult<void> report_print_result(const std::string& token, const std::string& job_id,
                                        const std::optional<std::string>& error) override;

private:
    std::shared_ptr<WorkstationSession> m_session;
};

// Called from both printing threads; it takes care of its own locking.
using PrintEventSink = std::function<void(const PrintEvent&)>;

// The time between two scans.
inline constexpr std::chrono::seconds discovery_period{3};
// An unchanged list is reported again this often.
inline constexpr std::chrono::seconds report_refresh{600};

class PrinterDiscovery {
public:
    PrinterDiscovery(PrintingSession& session, platform::UsbPrinterDevices& devices, Clock& clock,
                     PrintEventSink sink);

    // One scan: on a change of the printers (or the first time) a detailed
    // scan, the Printers event and a report due; then the report when one is
    // due, the token changed or the last is 600 s old.
    void turn();

    // Turns every 3 s until `stop`.
    void run(std::stop_token stop);

private:
    PrintingSession& m_session;
    platform::UsbPrinterDevices& m_devices;
    Clock& m_clock;
    PrintEventSink m_sink;

    std::optional<std::vector<std::string>> m_identities;  // of the list taken last
    std::vector<UsbPrinter> m_printers;
    bool m_report_due = true;
    std::optional<std::chrono::steady_clock::time_point> m_reported_at;
    std::string m_reported_token;
};

// The long poll's wait, and the pauses of the print-job loop.
inline constexpr std::chrono::seconds print_job_wait{25};
inline constexpr std::chrono::seconds no_token_pause{5};
inline constexpr std::chrono::seconds poll_failure_pause{5};
inline constexpr std::chrono::seconds forbidden_pause{600};
// How many job ids the loop remembers, so that a job handed out again is
// answered as before and not printed twice.
inline constexpr std::size_t remembered_jobs = 64;

class PrintJobLoop {
public:
    PrintJobLoop(PrintingSession& session, PrintOutputs outputs, Clock& clock, PrintEventSink sink);

    // One poll, and the job it brings printed and answered; the pauses after
    // a failed poll or without a token are part of it, and so is the rest of
    // the second since the last poll began when the service answered that one
    // at once. False once `stop` has cut it short.
    bool turn(std::stop_token stop);

    // Turns until `stop`.
    void run(std::stop_token stop);

private:
    struct Handled {
        std::string id;
        std::optional<std::string> error;  // none: printed
    };

    // Answers the job, up to five times while the failure is worth another try.
    void answer(const std::string& token, const std::string& id, const std::optional<std::string>& error,
                std::stop_token stop);

    PrintingSession& m_session;
    PrintOutputs m_outputs;
    Clock& m_clock;
    PrintEventSink m_sink;
    LongPollPace m_pace{m_clock};
    std::deque<Handled> m_handled;  // oldest first
};

// The two thread bodies: a discovery, and a print-job loop, run until `stop`.
void printer_discovery_worker(PrintingSession& session, platform::UsbPrinterDevices& devices, Clock& clock,
                              PrintEventSink sink, std::stop_token stop);
void print_job_worker(PrintingSession& session, PrintOutputs outputs, Clock& clock, PrintEventSink sink,
                      std::stop_token stop);

// The bodies of the two threads that start_printing_workers starts: each runs
// its worker over the shared session, printers (and queues), clock and sink.
void printer_discovery_thread(std::shared_ptr<PrintingSession> session,
                              std::shared_ptr<platform::UsbPrinterDevices> devices, Clock& clock,
                              PrintEventSink sink, std::stop_token stop);
void print_job_thread(std::shared_ptr<PrintingSession> session, std::shared_ptr<platform::UsbPrinterDevices> devices,
                      std::shared_ptr<platform::PrintQueues> queues, Clock& clock, PrintEventSink sink,
                      std::stop_token stop);

// The sink of the program's printing workers: each event goes to the
// workstation's status in the language given (the one read at start). It
// holds the workstation weakly, so the threads do not keep it alive.
PrintEventSink forward_print_event(const std::shared_ptr<Workstation>& workstation, i18n::Lang lang);

// Starts the discovery thread and the print-job thread on the workstation's
// threads, with its session, printers, queues, clock and stop flag, and one
// sink for both. Fails with "failed to spawn thread".
Status start_printing_workers(const std::shared_ptr<Workstation>& workstation);

}  // namespace zelmar::workstation::printing
