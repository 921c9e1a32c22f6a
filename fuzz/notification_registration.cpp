// The notification device registration: as the credential store gives it
// back (any bytes) and as a page hands it over (the command argument). The
// reader takes exactly what its rules take from a JSON value (an object with
// the three texts, others skipped, or an array of exactly the three texts) or
// says why not; a registration read is written compact, in the order token,
// practitionerId, language, and reads back equal; the command argument reads
// the value the arguments hold by the same rules, and its refusals name the
// key and the command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "framework/invoke.h"
#include "fuzz_check.h"
#include "notifications/registration.h"

using namespace zelmar;
using namespace zelmar::notifications;
using fuzz::require;
using Json = nlohmann::json;

namespace {

// What the rules take from a value: none when it is no registration.
std::optional<Registration> wanted(const Json& value)
{
    if (value.is_object()) {
        auto token = value.find("token");
        auto practitioner = value.find("practitionerId");
        auto language = value.find("language");
        if (token == value.end() || practitioner == value.end() || language == value.end() || !token->is_string() ||
            !practitioner->is_string() || !language->is_string())
            return std::nullopt;
        return Registration{token->get<std::string>(), practitioner->get<std::string>(), language->get<std::string>()};
    }
    if (value.is_array() && value.size() == 3 && value[0].is_string() && value[1].is_string() && value[2].is_string())
        return Registration{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
    return std::nullopt;
}

// How deeply a value nests: the reader refuses what nests beyond its limit.
std::size_t depth(const Json& value)
{
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& element : value)
            deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    return 0;
}

void check_written(const Registration& registration)
{
    const std::string text = write_registration(registration);
    const auto theirs = nlohmann::ordered_json::parse(text, nullptr, false);
    require(!theirs.is_discarded(), "a registration is written as JSON");
    require(theirs.is_object() && theirs.size() == 3, "a registration is written as an object of three members");
    auto member = theirs.begin();
    require(member.key() == "token" && *member == registration.token, "the token comes first");
    ++member;
    require(member.key() == "practitionerId" && *member == registration.practitioner_id,
            "the practitioner's id comes second");
    ++member;
    require(member.key() == "language" && *member == registration.language, "the language comes last");
    require(json::write(theirs) == text, "a registration is written compact");
    const auto again = parse_registration(text);
    require(again.has_value() && *again == registration, "a registration written reads back equal");
}

void check_argument(const framework::Invocation& call)
{
    const auto read = arg_registration(call, "registration");
    const auto* args = std::get_if<Json>(&call.body);
    const Json* held = nullptr;
    if (args && args->is_object()) {
        if (auto found = args->find("registration"); found != args->end())
            held = &*found;
    }
    if (!read) {
        require(read.error().text.starts_with("invalid args `registration` for command `fuzz`: "),
                "an argument error names its key and command");
        if (!held)
            require(read.error().text.ends_with(args ? "command fuzz missing required key registration"
                                                     : "but the IPC call used a bytes payload"),
                    "a missing registration is refused as missing");
    }
    require(read.has_value() <= (held != nullptr), "a registration argument is one the arguments hold");
    if (!held)
        return;
    if (depth(*held) < json::max_depth) {
        const auto expected = wanted(*held);
        require(read.has_value() == expected.has_value(), "the argument is read by the registration's rules");
        require(!expected || *expected == *read, "the argument is the registration held");
    }
    if (read)
        check_written(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);

    // As stored.
    const auto read = parse_registration(text);
    if (read) {
        require(json::check_value(text).has_value(), "a registration reads only from well-formed JSON");
        check_written(*read);
    } else {
        require(!read.error().text.empty(), "a refusal says why");
    }
    if (auto value = json::parse_value(text)) {
        const auto expected = wanted(*value);
        require(read.has_value() == expected.has_value(), "the reader takes what the rules take");
        require(!expected || *expected == *read, "the reader reads what the rules read");
    }

    // As a page hands it over: the text as the whole argument object, and
    // as the value of the key.
    framework::Invocation call;
    call.command = "fuzz";
    if (text.starts_with("raw:")) {
        call.body = framework::RawBody{};
        check_argument(call);
        return 0;
    }
    auto args = Json::parse(text, nullptr, false);
    if (args.is_discarded())
        return 0;
    call.body = args;
    check_argument(call);
    call.body = Json{{"registration", std::move(args)}};
    check_argument(call);
    return 0;
}
