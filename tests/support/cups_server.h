#pragma once

// A private CUPS scheduler for tests that print through a real one, and a
// loopback printer that keeps what it receives.
//
//   PrinterSink printer;                       // a "socket://" printer
//   CupsServer cups;                           // cupsd on a loopback port
//   cups.add_raw_queue("Office", printer.device_uri());
//   ScopedEnv env("CUPS_SERVER", cups.server());
//   ... the code under test prints to "Office" ...
//   auto jobs = printer.wait_for_jobs(1);     // each job's bytes, as they arrived
//
// cupsd runs as root and its backends as the user "lp": its folders are laid
// out readable by everyone, so keep nothing secret in them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"

namespace zelmar::testing {

// A TCP listener on 127.0.0.1 that plays a raw network printer: every
// connection is one job, kept whole once the sender closes it.
class PrinterSink {
public:
    // Throws std::runtime_error when it cannot listen.
    PrinterSink();
    ~PrinterSink();
    PrinterSink(const PrinterSink&) = delete;
    PrinterSink& operator=(const PrinterSink&) = delete;

    std::uint16_t port() const { return m_port; }
    // "socket://127.0.0.1:PORT".
    std::string device_uri() const;

    // The jobs so far, once at least `count` have been received whole; none
    // on time-out.
    std::optional<std::vector<std::string>> wait_for_jobs(std::size_t count,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::vector<std::string> jobs() const;

private:
    void accept_loop();

    int m_listen_fd = -1;
    int m_wake_fd[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_jobs;
    std::thread m_thread;
};

class CupsServer {
public:
    // Starts cupsd in the foreground on a free loopback port and waits until it
    // answers; throws std::runtime_error, with its log, when it does not.
    CupsServer();
    // Stops cupsd (SIGTERM, then SIGKILL) and waits for it.
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:PORT", the value for CUPS_SERVER.
    std::string server() const;

    // Adds an enabled queue that passes jobs to `device_uri` unchanged;
    // throws std::runtime_error when lpadmin fails.
    void add_raw_queue(const std::string& name, const std::string& device_uri);

    // Stops cupsd now (a scheduler that went down).
    void stop();

    // The scheduler's error log, for a failure message.
    std::string log() const;

private:
    bool start_on(std::uint16_t port);

    TempFolder m_folder;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace zelmar::testing
