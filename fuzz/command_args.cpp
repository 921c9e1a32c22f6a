// The readers of a page command's arguments, on any JSON value a page can
// send (or on a raw body): each answers its value or the argument error text,
// and a value answered is the one the arguments hold.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/args.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

// The empty key is among them, so a member named "" is checked like any other.
constexpr std::string_view keys[] = {"url", "path", "id", "code", "show", "count", "member", "cache", ""};

template <class T>
void check_refusal(const Result<T>& read, std::string_view key)
{
    // Only a refusal is checked here: its text must begin with the key and the command name "fuzz"
    // that the call carries.
    if (!read)
        require(read.error().text.starts_with(fmt::format("invalid args `{}` for command `fuzz`: ", key)),
                "an argument error names its key and command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    framework::Invocation call;
    call.command = "fuzz";
    const std::string_view text = fuzz::as_text(data, size);
    // A raw body holds no arguments, so held stays null for every key and no reader may answer a
    // value.
    if (text.starts_with("raw:")) {
        call.body = framework::RawBody{};
    } else {
        auto args = nlohmann::json::parse(text, nullptr, false);
        // Text that is not JSON ends the run; is_discarded marks a parse failure without an
        // exception.
        if (args.is_discarded())
            return 0;
        call.body = std::move(args);
    }
    const auto* args = std::get_if<nlohmann::json>(&call.body);
    for (std::string_view key : keys) {
        const nlohmann::json* held = nullptr;
        // Arguments that are not an object, such as an array or a number, hold no member, so held
        // stays null.
        if (args && args->is_object()) {
            if (auto it = args->find(key); it != args->end())
                held = &*it;
        }

        const auto text_arg = framework::arg_text(call, key);
        check_refusal(text_arg, key);
        require(!text_arg || (held && held->is_string() && held->get<std::string>() == *text_arg),
                "a text argument is the text held");

        const auto count = framework::arg_u32(call, key);
        check_refusal(count, key);
        // The held value must be an integer, not a float, and equal the answer as a number.
        require(!count || (held && held->is_number_integer() && *held == *count), "a u32 argument is the number held");

        const auto flag = framework::arg_bool(call, key);
        check_refusal(flag, key);
        require(!flag || (held && held->is_boolean() && held->get<bool>() == *flag), "a flag is the flag held");

        const auto maybe = framework::arg_text_or_null(call, key);
        check_refusal(maybe, key);
        // A text answer needs a string held, though its content is not compared here; a none
        // answer needs the key missing or null.
        require(!maybe || (*maybe ? held && held->is_string() : !held || held->is_null()),
                "a text or null is what the arguments hold");
    }
    return 0;
}
