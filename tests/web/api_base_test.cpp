/*
 * Tests for choosing the API base address: `api_base_url` is checked against a parsed site
 * address, with an optional override passed in directly or read from the environment, and
 * `is_localhost_url` is checked on its own. The helper `answer` turns success and failure into one
 * string, so each table row compares a single expected value. Errors are matched by their exact
 * message text.
 */
#include "workstation/api_base.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/url.h"
#include "fakes/scoped_env.h"

namespace zelmar::workstation {
namespace {

// Returns the address on success and the error's text on failure, so good and refused rows share
// one `EXPECT_EQ`.
std::string answer(std::string_view site, std::optional<std::string_view> api_url)
{
    auto parsed = Url::parse(site);
    EXPECT_TRUE(parsed) << site;
    auto got = api_base_url(*parsed, api_url);
    return got ? *got : got.error().text;
}

// With no override, the expected result is the site's origin: path, query and fragment are
// dropped. Plain-HTTP local hosts on port 5173 map to port 8000, while other ports and HTTPS stay
// unchanged. Plain HTTP to a non-local host is refused, and an opaque origin such as `mailto:`
// shows as `null` in the message.
TEST(ApiBaseUrl, FromTheSiteOrigin)
{
    struct Case { std::string_view site, want; };
    const Case cases[] = {
        {"https://zelmar.be/", "https://zelmar.be"},
        {"https://zelmar.be/app/agenda?x=1#y", "https://zelmar.be"},
        {"https://zelmar.be:8443/", "https://zelmar.be:8443"},
        // A local front end on 5173 talks to its API on 8000, whatever the path.
        {"http://localhost:5173/", "http://localhost:8000"},
        {"http://localhost:5173/some/path", "http://localhost:8000"},
        {"http://127.0.0.1:5173/", "http://127.0.0.1:8000"},
        {"http://[::1]:5173/", "http://[::1]:8000"},
        {"http://localhost:3000/", "http://localhost:3000"},
        {"http://localhost/", "http://localhost"},
        {"https://localhost:5173/", "https://localhost:5173"},
        {"https://zelmar.be:5173/", "https://zelmar.be:5173"},
        {"http://zelmar.be/", "refusing a non-HTTPS API address: http://zelmar.be"},
        {"http://zelmar.be:5173/", "refusing a non-HTTPS API address: http://zelmar.be:5173"},
        {"mailto:a@b.c", "refusing a non-HTTPS API address: null"},
    };
    for (auto [site, want] : cases) {
        SCOPED_TRACE(site);
        EXPECT_EQ(answer(site, std::nullopt), want);
    }
}

TEST(ApiBaseUrl, FromTheVariable)
{
    struct Case { std::optional<std::string_view> api_url; std::string_view want; };
    const Case cases[] = {
        {"https://api.zelmar.be", "https://api.zelmar.be"},
        {"  https://api.zelmar.be/v2///  ", "https://api.zelmar.be/v2"},
        {"\thttps://api.zelmar.be/\n", "https://api.zelmar.be"},
        // Blank or not set: the site's origin.
        {"", "https://zelmar.be"},
        {"   \t", "https://zelmar.be"},
        {std::nullopt, "https://zelmar.be"},
        {"http://localhost", "http://localhost"},
        {"http://localhost:8000/api/", "http://localhost:8000/api"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://api.zelmar.be", "refusing a non-HTTPS API address: http://api.zelmar.be"},
        {"HTTPS://api.zelmar.be", "refusing a non-HTTPS API address: HTTPS://api.zelmar.be"},
        {"https://", "refusing a non-HTTPS API address: https:"},
        {"///", "refusing a non-HTTPS API address: "},
        // The host is what counts, not how the text begins.
        {"http://localhost:x@evil.example", "refusing a non-HTTPS API address: http://localhost:x@evil.example"},
        {"http://localhost.evil.example", "refusing a non-HTTPS API address: http://localhost.evil.example"},
    };
    for (auto [api_url, want] : cases) {
        // `value_or` gives the `nullopt` row a readable label in failure traces.
        SCOPED_TRACE(api_url.value_or("(not set)"));
        EXPECT_EQ(answer("https://zelmar.be/", api_url), want);
    }
}

// The one-argument overload reads `ZELMAR_API_URL` at each call. Unsetting the variable between
// calls shows the value is not cached.
TEST(ApiBaseUrl, ReadsTheEnvironment)
{
    auto site = Url::parse("https://zelmar.be/");
    ASSERT_TRUE(site);
    // `ScopedEnv` scopes the variable to this test, so other tests do not see it.
    testing::ScopedEnv env;
    env.set("ZELMAR_API_URL", " https://api.zelmar.be/ ");
    EXPECT_EQ(api_base_url(*site).value_or("failed"), "https://api.zelmar.be");
    env.unset("ZELMAR_API_URL");
    EXPECT_EQ(api_base_url(*site).value_or("failed"), "https://zelmar.be");
}

TEST(IsLocalhostUrl, ComparesTheParsedHost)
{
    struct Case { std::string_view text; bool want; };
    const Case cases[] = {
        {"http://localhost", true},
        {"http://localhost/", true},
        {"http://localhost:8000/api/v1", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:5173/x", true},
        {"http://[::1]", true},
        {"http://[::1]:8000", true},
        {"http://user@localhost:8000/", true},
        {"http://[::1]x", false},
        {"http://127.0.0.12", false},
        {"http://localhost.example", false},
        {"http://localhost:x@evil.example", false},
        {"http://localhost@evil.example/", false},
        {"https://localhost", false},
        {"https://127.0.0.1:8000", false},
        {"ftp://localhost", false},
        {"http://example.be", false},
        {"localhost:8000", false},
        {"", false},
        {"not a url", false},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_localhost_url(text), want);
    }
}

}  // namespace
}  // namespace zelmar::workstation
