/*
 * Parses, prints and orders semantic versions. parse splits off the build part at the first "+",
 * then the pre-release at the first "-" of what is left. It checks each dot-separated identifier
 * list with check_identifiers and reads the three numbers with read_number, and every error is
 * wrapped with the whole text. The ordering compares the numbers first, then the pre-release and
 * build lists through compare_identifiers.
 */
#include "updates/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace zelmar::updates {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), is_digit);
}

// One of the three numbers; `what` names it in the error.
Result<std::uint64_t> read_number(std::string_view text, std::string_view what)
{
    // An empty part, as in "1..0", or any non-digit, including a sign, fails before the
    // leading-zero rule is applied; "0" alone is allowed.
    if (text.empty() || !all_digits(text))
        return fail(fmt::format("the {} version is not a number", what));
    if (text.size() > 1 && text[0] == '0')
        return fail(fmt::format("the {} version has a leading zero", what));
    std::uint64_t value = 0;
    // from_chars reports result_out_of_range for a value above 18446744073709551615, and that is
    // returned as too large.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return fail(fmt::format("the {} version is too large", what));
    return value;
}

Status check_identifiers(std::string_view text, std::string_view what, bool numeric_without_leading_zero)
{
    // Each dot-separated identifier must be non-empty, so "rc..1" or a trailing dot fails.
    for (auto identifier : text::split(text, '.')) {
        if (identifier.empty())
            return fail(fmt::format("an empty {} identifier", what));
        if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return fail(fmt::format("the {} identifier \"{}\" holds a character other than [0-9A-Za-z-]", what,
                                    identifier));
        // Only all-digit identifiers must have no leading zero: "rc.01" fails as a pre-release and
        // "0a" passes, while build metadata accepts "01" because its flag is false.
        if (numeric_without_leading_zero && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier))
            return fail(fmt::format("the {} identifier \"{}\" has a leading zero", what, identifier));
    }
    return ok();
}

// Identifier lists as semver orders pre-releases: numeric identifiers by
// value and below alphanumeric ones, alphanumeric ones by their bytes, and
// a list that is a prefix of another below it. Numeric identifiers of equal
// value (build metadata may write "01" and "1") then go by their text.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b)
{
    auto left = text::split(a, '.');
    auto right = text::split(b, '.');
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const bool left_numeric = all_digits(left[i]);
        const bool right_numeric = all_digits(right[i]);
        // A numeric identifier ranks below an alphanumeric one: "rc.1" is below "rc.beta".
        if (left_numeric != right_numeric)
            return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        if (left_numeric) {
            // Compares by value without converting, so numbers of any length work: leading zeros
            // are stripped, the shorter text is smaller, and equal lengths go by their digits, so
            // "2" is below "10".
            auto strip = [](std::string_view s) {
                while (s.size() > 1 && s[0] == '0')
                    s.remove_prefix(1);
                return s;
            };
            auto l = strip(left[i]);
            auto r = strip(right[i]);
            if (l.size() != r.size())
                return l.size() <=> r.size();
            if (auto order = l.compare(r) <=> 0; order != 0)
                return order;
        }
        // Reached for alphanumeric identifiers and for numeric ones of equal value, where "007"
        // sorts before "7"; the result is therefore equal only when the texts match, which agrees
        // with the defaulted ==.
        if (auto order = left[i].compare(right[i]) <=> 0; order != 0)
            return order;
    }
    // When all shared identifiers are equal, the shorter list ranks lower: "rc" is below "rc.1".
    return left.size() <=> right.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text)
{
    auto invalid = [&](const Error& why) { return fail(fmt::format("invalid semantic version \"{}\": {}", text, why.text)); };
    std::string_view rest = text;
    SemVer version;

    // The build is split off first, so a "-" inside the build, as in "1.0.0+b-1", stays in the
    // build.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (auto checked = check_identifiers(version.build, "build", false); !checked)
            return invalid(checked.error());
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (auto checked = check_identifiers(version.pre_release, "pre-release", true); !checked)
            return invalid(checked.error());
    }
    auto numbers = text::split(rest, '.');
    if (numbers.size() != 3)
        return invalid(Error{"it does not have the form major.minor.patch"});
    const std::string_view names[3] = {"major", "minor", "patch"};
    std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto number = read_number(numbers[i], names[i]);
        if (!number)
            return invalid(number.error());
        *fields[i] = *number;
    }
    return version;
}

std::string SemVer::to_string() const
{
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    // Prints back what parse read, so parsing the result gives an equal version.
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A version without a pre-release ranks above the same numbers with one: 1.0.0-rc.1 is below
    // 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0)
        return order;
    // Build metadata decides only at this point, and having no build ranks lowest: 1.0.0 is below
    // 1.0.0+7.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

std::string_view without_leading_v(std::string_view text)
{
    // Only a lowercase "v" is dropped, any number of times; "V1.0.0" stays as it is.
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return text;
}

}  // namespace zelmar::updates
