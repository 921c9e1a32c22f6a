#pragma once

// A workstation for tests: the program's application on the headless backend
// (its settings recorded, an offline cache registered), the fake service on
// loopback as the API, an in-memory credential store, a manual clock, and
// hooks that record what reached the tray and the pages.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_credential_store.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_folder.h"
#include "fakes/test_app.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"
#include "support/fake_service.h"
#include "workstation/workstation.h"

namespace zelmar::testing {

// What the hooks were called with, in order: "tray " or "page " and the
// status's JSON (the tray's with the last line and the revocation after it).
class RecordedHooks {
public:
    workstation::WorkstationHooks hooks()
    {
        return {
            .refresh_tray =
                [this](const workstation::WorkstationStatus& status) {
                    add(fmt::format("tray {} {} {}", workstation::serialize_workstation_status(status),
                                    status.last_line.value_or("-"), status.revoked ? "revoked" : "-"));
                },
            .emit_event =
                [this](const workstation::WorkstationStatus& status) {
                    add("page " + workstation::serialize_workstation_status(status));
                },
        };
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    void add(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The workstation's log lines since the last take.
inline std::vector<std::string> workstation_lines()
{
    return take_messages("zelmar_desktop::workstation");
}

struct StationOptions {
    bool auto_pair = true;
    // A token stored before the workstation is made.
    std::optional<std::string> stored_token;
    // Sleeps move the clock themselves (a retry schedule on the test's
    // thread); false for threads whose waits the test moves on.
    bool auto_advance = true;
    // The printing workers' USB printers and queues; none: the system's.
    std::shared_ptr<platform::UsbPrinterDevices> usb_printers;
    std::shared_ptr<platform::PrintQueues> print_queues;
};

class Station {
public:
    explicit Station(StationOptions options = {}) : clock(options.auto_advance)
    {
        recording_logger().take();
        if (options.stored_token)
            (void)credentials->set(platform::credential_service, service.base(), *options.stored_token);
        cache = offline_cache::OfflineCache::create(service.base(), folder.path(), credentials);
        test.app().manage(cache);
        auto made = workstation::Workstation::create(service.base(), options.auto_pair,
                                                     {.credentials = credentials,
                                                      .hooks = recorded.hooks(),
                                                      .clock = &clock,
                                                      .usb_printers = options.usb_printers,
                                                      .print_queues = options.print_queues});
        if (!made)
            throw std::runtime_error("no workstation: " + made.error().text);
        station = std::move(*made);
        test.app().manage(station);
        // What the program's start reads off the main thread, read here.
        cache->load_key();
        station->load_token();
        created_lines = workstation_lines();
        recorded.take();
    }
    ~Station() { station->stop(); }

    framework::AppHandle app() const { return test.app(); }
    std::optional<std::string> stored_token()
    {
        return credentials->secret(platform::credential_service, service.base());
    }

    FakeService service;
    std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
    ManualClock clock;
    RecordedHooks recorded;
    TempFolder folder;
    TestApp test;
    std::shared_ptr<offline_cache::OfflineCache> cache;
    std::shared_ptr<workstation::Workstation> station;
    // What the workstation logged while it was made and its token read.
    std::vector<std::string> created_lines;
};

}  // namespace zelmar::testing
