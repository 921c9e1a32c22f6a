/*
 * Turns a WorkstationStatus into the compact JSON the pages get, writing an absent id or name as
 * null, and gives status lines the clock's local time.
 */
#include "workstation/status.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/time_format.h"

namespace zelmar::workstation {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string serialize_workstation_status(const WorkstationStatus& status)
{
    nlohmann::ordered_json json;
    // ordered_json keeps insertion order, so these assignments fix the member order; last_line and
    // revoked are left out.
    json["paired"] = status.paired;
    json["autoPair"] = status.auto_pair;
    json["workstationId"] = text_or_null(status.workstation_id);
    json["name"] = text_or_null(status.name);
    json["readers"] = status.readers;
    json["printers"] = status.printers;
    return json::write(json);
}

std::string now_hhmm(const Clock& clock)
{
    return format_local_hhmm(clock.wall_now());
}

}  // namespace zelmar::workstation
