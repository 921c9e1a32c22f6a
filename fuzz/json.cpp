// The strict JSON reader and the JSON writer. A value the reader accepts is
// written and read back equal, and the written text is stable; nlohmann's
// parser reads the same value from it; the whole-text check agrees with the
// reader; and a number is out of range for an integer exactly when it is out
// of range for a double.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

// A record with one field of each kind the program's records use.
struct Sample {
    bool flag = false;
    std::string text;
    double number = 0;
    std::uint32_t count = 0;
    std::int64_t offset = 0;
    std::optional<std::string> maybe;
    std::vector<std::string> list;
    nlohmann::json any;
};

constexpr json::Field<Sample> sample_fields[] = {
    json::field<&Sample::flag>("flag", json::Presence::Defaulted),
    json::field<&Sample::text>("text", json::Presence::Required),
    json::field<&Sample::number>("number", json::Presence::Defaulted),
    json::field<&Sample::count>("count", json::Presence::Defaulted),
    json::field<&Sample::offset>("offset", json::Presence::Defaulted),
    json::field<&Sample::maybe>("maybe", json::Presence::Optional),
    json::field<&Sample::list>("list", json::Presence::Defaulted),
    json::field<&Sample::any>("any", json::Presence::Defaulted),
};

Status read_value(json::Reader& reader, Sample& sample)
{
    return json::read_record(reader, sample, "struct Sample", sample_fields);
}

void check_numbers(std::string_view text)
{
    json::Reader as_integer(text);
    const auto integer = as_integer.read_integer<std::uint32_t>();
    json::Reader as_double(text);
    const auto number = as_double.read_double();
    if (!number && number.error().text.starts_with("number out of range")) {
        require(!integer && integer.error().text == number.error().text,
                "a number beyond a double is out of range as an integer too");
    }
    if (!integer && integer.error().text.starts_with("invalid type: floating point `")) {
        require(number.has_value(), "a floating point that is no integer reads as a double");
        require(integer.error().text.find("`" + json::format_double(*number) + "`") != std::string::npos,
                "the type-mismatch text names the double read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    const auto value = json::parse_value(text);
    const auto checked = json::check_value(text);
    if (value) {
        require(checked.has_value(), "a value that reads passes the whole-text check");
        const std::string written = json::write(*value);
        const auto again = json::parse_value(written);
        require(again.has_value(), "written JSON reads back");
        require(*again == *value, "written JSON reads back equal");
        require(json::write(*again) == written, "writing is stable");
        const auto theirs = nlohmann::json::parse(written, nullptr, false);
        require(!theirs.is_discarded() && theirs == *value, "nlohmann reads the written text as the same value");
    }

    check_numbers(text);

    // The record reader: whatever it says, the text is well-formed when it
    // reads, and its answer survives a write and a second read.
    if (auto sample = json::parse<Sample>(text)) {
        require(checked.has_value(), "a record that reads passes the whole-text check");
        auto written = nlohmann::ordered_json::object();
        written["flag"] = sample->flag;
        written["text"] = sample->text;
        written["number"] = sample->number;
        written["count"] = sample->count;
        written["offset"] = sample->offset;
        written["maybe"] = sample->maybe ? nlohmann::ordered_json(*sample->maybe) : nlohmann::ordered_json();
        written["list"] = sample->list;
        written["any"] = sample->any;
        const auto again = json::parse<Sample>(json::write(written));
        require(again.has_value(), "a record written reads back");
        require(again->flag == sample->flag && again->text == sample->text && again->count == sample->count &&
                    again->offset == sample->offset && again->maybe == sample->maybe && again->list == sample->list &&
                    again->any == sample->any && again->number == sample->number,
                "a record written reads back equal");
    }
    return 0;
}
