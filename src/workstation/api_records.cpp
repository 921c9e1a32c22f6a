/*
 * Binds each service answer record to a table of its JSON members and gives one whole-body parser
 * per record. json::parse reaches the read_value overload for the type, which hands the record's
 * table to json::read_record. Nested records and lists of records go through the same overloads,
 * so a Paired's workstation and a batch's messages are read with the tables below.
 */
#include "workstation/api_records.h"

#include "base/json_record.h"

namespace zelmar::workstation {

namespace {

using json::Presence;

// Each table's entry order is the element order of the array form, so reordering entries changes
// which array position fills which member; the Optional entries sit on the std::optional members.
constexpr json::Field<WorkstationSelf> workstation_self_fields[] = {
    json::field<&WorkstationSelf::id>("id", Presence::Required),
    json::field<&WorkstationSelf::name>("name", Presence::Optional),
    json::field<&WorkstationSelf::scopes>("scopes", Presence::Required),
};

constexpr json::Field<Paired> paired_fields[] = {
    json::field<&Paired::token>("token", Presence::Required),
    json::field<&Paired::workstation>("workstation", Presence::Required),
};

constexpr json::Field<ChipReadOut> chip_read_out_fields[] = {
    json::field<&ChipReadOut::status>("status", Presence::Required),
    json::field<&ChipReadOut::read_at>("read_at", Presence::Required),
    json::field<&ChipReadOut::card_expired>("card_expired", Presence::Required),
};

constexpr json::Field<PrintJob> print_job_fields[] = {
    json::field<&PrintJob::id>("id", Presence::Required),
    json::field<&PrintJob::payload>("payload", Presence::Required),
    json::field<&PrintJob::device_key>("device_key", Presence::Optional),
    json::field<&PrintJob::queue_name>("queue_name", Presence::Optional),
};

// body_without_name is a member of its own and is not derived from body here; both are taken as
// the service sends them.
constexpr json::Field<DesktopPush> desktop_push_fields[] = {
    json::field<&DesktopPush::id>("id", Presence::Required),
    json::field<&DesktopPush::title>("title", Presence::Required),
    json::field<&DesktopPush::body>("body", Presence::Required),
    json::field<&DesktopPush::body_without_name>("body_without_name", Presence::Required),
    json::field<&DesktopPush::path>("path", Presence::Required),
};

// messages are read element by element through the DesktopPush overload, so one notification that
// does not read fails the whole batch.
constexpr json::Field<DesktopPushBatch> desktop_push_batch_fields[] = {
    json::field<&DesktopPushBatch::messages>("messages", Presence::Required),
    json::field<&DesktopPushBatch::unread>("unread", Presence::Required),
};

}  // namespace

// The label string goes to read_record beside the table; which members are read is fixed by the
// table alone.
Status read_value(json::Reader& reader, WorkstationSelf& out)
{
    return json::read_record(reader, out, "struct WorkstationSelf", workstation_self_fields);
}

Status read_value(json::Reader& reader, Paired& out)
{
    return json::read_record(reader, out, "struct Paired", paired_fields);
}

Status read_value(json::Reader& reader, ChipReadOut& out)
{
    return json::read_record(reader, out, "struct ChipReadOut", chip_read_out_fields);
}

Status read_value(json::Reader& reader, PrintJob& out)
{
    return json::read_record(reader, out, "struct PrintJob", print_job_fields);
}

Status read_value(json::Reader& reader, DesktopPush& out)
{
    return json::read_record(reader, out, "struct DesktopPush", desktop_push_fields);
}

Status read_value(json::Reader& reader, DesktopPushBatch& out)
{
    return json::read_record(reader, out, "struct DesktopPushBatch", desktop_push_batch_fields);
}

Result<WorkstationSelf> parse_workstation_self(std::string_view body)
{
    return json::parse<WorkstationSelf>(body);
}

Result<Paired> parse_paired(std::string_view body)
{
    return json::parse<Paired>(body);
}

Result<ChipReadOut> parse_chip_read_out(std::string_view body)
{
    return json::parse<ChipReadOut>(body);
}

Result<PrintJob> parse_print_job(std::string_view body)
{
    return json::parse<PrintJob>(body);
}

Result<DesktopPush> parse_desktop_push(std::string_view body)
{
    return json::parse<DesktopPush>(body);
}

// Takes a bare JSON array of notifications, unlike parse_desktop_push_batch, which wants them
// under messages together with unread.
Result<std::vector<DesktopPush>> parse_push_list(std::string_view body)
{
    return json::parse<std::vector<DesktopPush>>(body);
}

Result<DesktopPushBatch> parse_desktop_push_batch(std::string_view body)
{
    return json::parse<DesktopPushBatch>(body);
}

}  // namespace zelmar::workstation
