/*
 * Turns nlohmann values into compact JSON text inside a caller's std::string. Every write and
 * append entry point shares one templated walker that writes scalars directly and keeps open
 * arrays and objects on an explicit stack of iterators. Strings go through append_quoted and
 * floating numbers through append_double, which also back quoted and format_double. Non-finite
 * numbers become null, and bytes that are not valid UTF-8 become U+FFFD, instead of failing.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace zelmar::json {
namespace {

void append_double(std::string& out, double value);

// Walks the value with a stack of its own rather than by recursion, so that a
// deeply nested value cannot exhaust the thread's stack.
template <class Json>
void append_value(std::string& out, const Json& root)
{
    // One open container and its next unwritten member.
    struct Frame {
        const Json* container;
        typename Json::const_iterator next;
    };
    std::vector<Frame> stack;

    // Writes a scalar whole, or opens a container and pushes it.
    auto begin = [&](const Json& value) {
        switch (value.type()) {
        case nlohmann::json::value_t::object:
            out.push_back('{');
            stack.push_back({&value, value.cbegin()});
            break;
        case nlohmann::json::value_t::array:
            out.push_back('[');
            stack.push_back({&value, value.cbegin()});
            break;
        case nlohmann::json::value_t::string:
            append_quoted(out, value.template get_ref<const typename Json::string_t&>());
            break;
        case nlohmann::json::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer: {
            const fmt::format_int digits(value.template get<std::int64_t>());
            out.append(digits.data(), digits.size());
            break;
        }
        case nlohmann::json::value_t::number_unsigned: {
            const fmt::format_int digits(value.template get<std::uint64_t>());
            out.append(digits.data(), digits.size());
            break;
        }
        case nlohmann::json::value_t::number_float:
            append_double(out, value.template get<double>());
            break;
        case nlohmann::json::value_t::binary: {
            // Bytes have no JSON form of their own; they are written as numbers.
            out.push_back('[');
            const auto& bytes = value.get_binary();
            for (std::size_t i = 0; i < bytes.size(); ++i)
                fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", bytes[i]);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
        }
    };

    begin(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const bool is_object = frame.container->is_object();
        // Every member is written: close the container and resume its parent.
        if (frame.next == frame.container->cend()) {
            out.push_back(is_object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        // A comma goes before each member but the first, so `[1,2]` gets no trailing comma.
        if (frame.next != frame.container->cbegin())
            out.push_back(',');
        // The iterator is advanced before begin, which may push and move the frames; when this
        // frame is on top again, it resumes at the following member.
        const auto item = frame.next++;
        if (is_object) {
            append_quoted(out, item.key());
            out.push_back(':');
        }
        // May push, which invalidates `frame`.
        begin(*item);
    }
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_double(std::string& out, double value)
{
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // fmt's default form is the shortest text that reads back exactly; it only
    // needs a fractional part where it has none, and a plainer exponent.
    char buffer[64];
    const auto written = fmt::format_to_n(buffer, sizeof buffer, "{}", value);
    // format_to_n reports the full length even when the output was cut at the buffer's end, so the
    // view is clamped to the buffer.
    const std::string_view text(buffer, std::min(written.size, sizeof buffer));
    const auto e = text.find('e');
    const std::string_view mantissa = text.substr(0, e);
    out += mantissa;
    // `1` becomes `1.0`; `0.1` already has its point.
    if (mantissa.find('.') == std::string_view::npos)
        out += ".0";
    if (e == std::string_view::npos)
        return;
    // A `+` sign is dropped and leading zeros are removed, keeping one digit: `1e+16` becomes
    // `1.0e16` and `1.5e-07` becomes `1.5e-7`.
    std::string_view exponent = text.substr(e + 1);
    out.push_back('e');
    if (exponent.front() == '-')
        out.push_back('-');
    if (exponent.front() == '-' || exponent.front() == '+')
        exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0')
        exponent.remove_prefix(1);
    out += exponent;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    // Each turn copies one plain run, then handles the single byte that stopped it.
    for (std::size_t at = 0; at < text.size();) {
        // Runs of plain ASCII, the bulk of most texts, go in one append.
        const std::size_t plain = plain_run_length(text.substr(at));
        out.append(text.substr(at, plain));
        at += plain;
        if (at == text.size())
            break;
        const auto byte = static_cast<unsigned char>(text[at]);
        // Non-ASCII bytes are copied as a whole UTF-8 sequence when valid; otherwise U+FFFD is
        // written in their place. Either way the scan moves past the step's length.
        if (byte >= 0x80) {
            const auto step = text::next_code_point(text, at);
            if (step.valid)
                out.append(text.substr(at, step.length));
            else
                text::append_utf8(out, U'\uFFFD');
            at += step.length;
            continue;
        }
        ++at;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(hex_digits[byte >> 4]);
                out.push_back(hex_digits[byte & 15]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    out.push_back('"');
}

std::string quoted(std::string_view text)
{
    std::string out;
    // Room for the text and its two quotation marks; escapes may still grow the string.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string format_double(double value)
{
    std::string text;
    append_double(text, value);
    return text;
}

// Every write and append overload shares append_value, so the output follows each JSON type's own
// member order.
std::string write(const nlohmann::json& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

void append(std::string& out, const nlohmann::json& value)
{
    append_value(out, value);
}

std::string write(const nlohmann::ordered_json& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace zelmar::json
