// The readers of the service's answers, every one on the same bytes. Each
// reads its record or says why not; a text that reads is well-formed JSON;
// whenever the text is one JSON value, a reader takes exactly what the
// reading rules take from that value (members by exact name in any order,
// unknown ones skipped, or the fields in declared order as an array; a
// missing optional text or null gives none), and nothing else; and a record
// read, written out again as an object or as an array, reads back equal.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "fuzz_check.h"
#include "workstation/api_records.h"

using namespace zelmar;
using namespace zelmar::workstation;
using fuzz::require;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// --- what the reading rules take from a JSON value

struct FieldRule {
    std::string_view name;
    bool required;
};

// The value of each field in declared order (a missing optional one as
// null), or none when the value is no record with these fields.
std::optional<std::vector<Json>> members(const Json& value, std::span<const FieldRule> fields)
{
    std::vector<Json> out;
    // Each field is looked up by its exact name in rule order, so member order in the text does
    // not matter and extra members are never visited. For example, {"scopes":[],"id":"a","x":1}
    // with workstation_self_rules gives ["a", null, []]: "name" is optional and missing, so it
    // becomes null, and "x" is skipped.
    if (value.is_object()) {
        for (const FieldRule& field : fields) {
            auto found = value.find(std::string(field.name));
            if (found == value.end()) {
                if (field.required)
                    return std::nullopt;
                out.emplace_back(nullptr);
            } else {
                out.push_back(*found);
            }
        }
        return out;
    }
    // An array is taken by position and only at exactly the field count, with its elements not yet
    // checked. So [1,2,3] passes here for WorkstationSelf and is refused later, when the text take
    // sees 1. In this form an optional field cannot be left out; it must be written as null.
    if (value.is_array() && value.size() == fields.size())
        return std::vector<Json>(value.begin(), value.end());
    return std::nullopt;
}

// Only a JSON string fills a text field; a number or null is refused, never converted.
bool take(const Json& value, std::string& out)
{
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

// Null and a missing optional member both arrive here as null (members stores the missing one as
// null), so both read as none. Any other non-string is refused.
bool take(const Json& value, std::optional<std::string>& out)
{
    if (value.is_null()) {
        out.reset();
        return true;
    }
    std::string text;
    if (!take(value, text))
        return false;
    out = std::move(text);
    return true;
}

bool take(const Json& value, bool& out)
{
    if (!value.is_boolean())
        return false;
    out = value.get<bool>();
    return true;
}

bool take(const Json& value, std::uint32_t& out)
{
    // Only whole numbers from 0 to 2^32-1 are accepted, whether they are stored as unsigned or as
    // signed. For example, 4294967296 is above the maximum and -1 is below zero, so both are
    // refused, and 1.0 is a float and fails both branches.
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= most) {
        out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return true;
    }
    // is_number_integer is also true for unsigned values, so the extra test leaves this branch
    // only the signed ones; a negative value fails the >= 0 test.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= most) {
        out = static_cast<std::uint32_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

// The element call inside the template is dependent, so these overloads are declared before it to
// be visible when it is defined.
template <class T>
bool take(const Json& value, std::vector<T>& out);
bool take(const Json& value, WorkstationSelf& out);
bool take(const Json& value, DesktopPush& out);

template <class T>
bool take(const Json& value, std::vector<T>& out)
{
    if (!value.is_array())
        return false;
    // The output is cleared first and each element starts from a fresh T, so nothing stays from
    // earlier contents. On a refusal partway through, the output is left partly filled and the
    // caller ignores it.
    out.clear();
    for (const Json& element : value) {
        T item{};
        if (!take(element, item))
            return false;
        out.push_back(std::move(item));
    }
    return true;
}

// The order in these arrays is the declared field order. It must match the indices used in the
// take overloads below and the element order written by written(); changing it in only one place
// breaks the array form.
constexpr FieldRule workstation_self_rules[] = {{"id", true}, {"name", false}, {"scopes", true}};
constexpr FieldRule paired_rules[] = {{"token", true}, {"workstation", true}};
constexpr FieldRule chip_read_out_rules[] = {{"status", true}, {"read_at", true}, {"card_expired", true}};
constexpr FieldRule print_job_rules[] = {{"id", true}, {"payload", true}, {"device_key", false}, {"queue_name", false}};
constexpr FieldRule desktop_push_rules[] = {
    {"id", true}, {"title", true}, {"body", true}, {"body_without_name", true}, {"path", true}};
constexpr FieldRule desktop_push_batch_rules[] = {{"messages", true}, {"unread", true}};

bool take(const Json& value, WorkstationSelf& out)
{
    auto m = members(value, workstation_self_rules);
    // The && chain stops at the first refusal, starting with members() itself; the indices follow
    // workstation_self_rules.
    return m && take((*m)[0], out.id) && take((*m)[1], out.name) && take((*m)[2], out.scopes);
}

bool take(const Json& value, Paired& out)
{
    auto m = members(value, paired_rules);
    // The nested workstation is read on its own, so an array-form Paired may hold it as an object
    // and the other way round.
    return m && take((*m)[0], out.token) && take((*m)[1], out.workstation);
}

bool take(const Json& value, ChipReadOut& out)
{
    auto m = members(value, chip_read_out_rules);
    return m && take((*m)[0], out.status) && take((*m)[1], out.read_at) && take((*m)[2], out.card_expired);
}

bool take(const Json& value, PrintJob& out)
{
    auto m = members(value, print_job_rules);
    return m && take((*m)[0], out.id) && take((*m)[1], out.payload) && take((*m)[2], out.device_key) &&
           take((*m)[3], out.queue_name);
}

bool take(const Json& value, DesktopPush& out)
{
    auto m = members(value, desktop_push_rules);
    return m && take((*m)[0], out.id) && take((*m)[1], out.title) && take((*m)[2], out.body) &&
           take((*m)[3], out.body_without_name) && take((*m)[4], out.path);
}

bool take(const Json& value, DesktopPushBatch& out)
{
    auto m = members(value, desktop_push_batch_rules);
    // Messages go through the vector template, one DesktopPush per element, and unread must be a
    // u32.
    return m && take((*m)[0], out.messages) && take((*m)[1], out.unread);
}

// --- the records written out again, as objects or as arrays

ordered_json text_or_null(const std::optional<std::string>& text)
{
    // None is written as JSON null, which the optional take reads back as none, so the round trip
    // keeps optional fields.
    return text ? ordered_json(*text) : ordered_json();
}

ordered_json written(const WorkstationSelf& r, bool as_array)
{
    // The array form lists the fields in rule order; ordered_json keeps insertion order, so the
    // object form follows that order too.
    if (as_array)
        return ordered_json::array({r.id, text_or_null(r.name), r.scopes});
    return {{"id", r.id}, {"name", text_or_null(r.name)}, {"scopes", r.scopes}};
}

ordered_json written(const Paired& r, bool as_array)
{
    if (as_array)
        return ordered_json::array({r.token, written(r.workstation, true)});
    return {{"token", r.token}, {"workstation", written(r.workstation, false)}};
}

ordered_json written(const ChipReadOut& r, bool as_array)
{
    if (as_array)
        return ordered_json::array({r.status, r.read_at, r.card_expired});
    return {{"status", r.status}, {"read_at", r.read_at}, {"card_expired", r.card_expired}};
}

ordered_json written(const PrintJob& r, bool as_array)
{
    if (as_array)
        return ordered_json::array({r.id, r.payload, text_or_null(r.device_key), text_or_null(r.queue_name)});
    return {{"id", r.id},
            {"payload", r.payload},
            {"device_key", text_or_null(r.device_key)},
            {"queue_name", text_or_null(r.queue_name)}};
}

ordered_json written(const DesktopPush& r, bool as_array)
{
    if (as_array)
        return ordered_json::array({r.id, r.title, r.body, r.body_without_name, r.path});
    return {{"id", r.id}, {"title", r.title}, {"body", r.body}, {"body_without_name", r.body_without_name},
            {"path", r.path}};
}

ordered_json written(const std::vector<DesktopPush>& list, bool as_array)
{
    // A list is always a JSON array; as_array only chooses the form of each element.
    auto out = ordered_json::array();
    for (const auto& push : list)
        out.push_back(written(push, as_array));
    return out;
}

ordered_json written(const DesktopPushBatch& r, bool as_array)
{
    if (as_array)
        return ordered_json::array({written(r.messages, true), r.unread});
    return {{"messages", written(r.messages, false)}, {"unread", r.unread}};
}

template <class Record>
void check(std::string_view text, const std::optional<Json>& value, Result<Record> (*parse)(std::string_view),
           std::string_view what)
{
    // parse is the reader under test, and value is the JSON value when the text parsed as one.
    const auto read = parse(text);
    if (read)
        require(json::check_value(text).has_value(), "a record reads only from well-formed JSON");
    else
        require(!read.error().text.empty(), "a refusal says why");

    // The reader is compared with the take rules only when there is a single JSON value; otherwise
    // only the well-formedness and round-trip checks apply.
    if (value) {
        Record wanted{};
        const bool takes = take(*value, wanted);
        // Both verdicts are printed before the require, so a failure shows which side took the
        // value and the reader's reason.
        if (takes != read.has_value())
            std::fprintf(stderr, "%.*s: the rules %s, the reader %s\n", static_cast<int>(what.size()), what.data(),
                         takes ? "take the value" : "refuse the value",
                         read ? "took it" : read.error().text.c_str());
        require(takes == read.has_value(), "a reader takes what the reading rules take");
        require(!takes || wanted == *read, "a reader reads what the reading rules read");
    }

    if (!read)
        return;
    // Each record that reads is written as an object and then as an array, and each text must
    // parse back to an equal record.
    for (bool as_array : {false, true}) {
        const auto again = parse(json::write(written(*read, as_array)));
        require(again.has_value(), "a record written out reads back");
        require(*again == *read, "a record written out reads back equal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    // The value, when the text is one; a name given twice anywhere makes it
    // none, though a record may still read (unknown members are only skipped).
    std::optional<Json> value;
    if (auto parsed = json::parse_value(text))
        value = std::move(*parsed);

    // Every reader gets the same text, so an input shaped for one record also tests whether the
    // other readers refuse it.
    check(text, value, parse_workstation_self, "WorkstationSelf");
    check(text, value, parse_paired, "Paired");
    check(text, value, parse_chip_read_out, "ChipReadOut");
    check(text, value, parse_print_job, "PrintJob");
    check(text, value, parse_desktop_push, "DesktopPush");
    // Here Record is std::vector<DesktopPush>, which selects the vector take template and the list
    // overload of written.
    check(text, value, parse_push_list, "a list of DesktopPush");
    check(text, value, parse_desktop_push_batch, "DesktopPushBatch");
    return 0;
}
