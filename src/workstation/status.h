#pragma once

// The workstation status: what the tray's status lines and the pages show of
// the workstation, and the detail of the page event zelmar-desktop:workstation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace zelmar::workstation {

struct WorkstationStatus {
    // Paired with the service: a token is stored.
    bool paired = false;
    // Automatic pairing by the pages is allowed (not the setting
    // workstation_declined).
    bool auto_pair = true;
    // The service's id and name of this workstation.
    std::optional<std::string> workstation_id;
    std::optional<std::string> name;
    // Connected card readers.
    std::uint32_t readers = 0;
    // Labels of the connected USB printers, in the order found.
    std::vector<std::string> printers;
    // The last worded event (a card-read outcome, a read being sent, a print
    // result); the tray shows it, the pages do not get it.
    std::optional<std::string> last_line;
    // The service revoked this workstation; the tray shows it until its
    // connect action clears it.
    bool revoked = false;

    bool operator==(const WorkstationStatus&) const = default;
};

// The status's JSON, compact, in this member order: paired, autoPair,
// workstationId, name, readers, printers. last_line and revoked are never
// sent.
std::string serialize_workstation_status(const WorkstationStatus& status);

// The local wall-clock time of the clock as "%H:%M": the {time} of every
// status line of the workstation.
std::string now_hhmm(const Clock& clock);

}  // namespace zelmar::workstation
