// The offline cache through the real program, its real site bridge and the
// session's Secret Service (keyring_session.sh): a member's cache written by a
// page of the site outlives the program, opens the site from the start page
// while the site is down, and goes with its key when another member signs in.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_real/site_reports.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "core/settings.h"
#include "support/program.h"

namespace zelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view credential_service = "be.zelmar.desktop";

// A page of the site that reads the cache, reports `member` as signed in,
// writes `cache` for them unless it is null, and reads the cache again; it
// posts each answer ({"value": …}, or {"error": the rejection's text}) to
// /report.
std::string member_page(std::string_view member, const json& cache)
{
    return fmt::format(R"HTML(<!doctype html><meta charset="utf-8"><title>Agenda</title>
<script>
  function answer(promise) {{
    return promise.then(function (value) {{ return {{ value: value === undefined ? "undefined" : value }}; }},
                        function (error) {{ return {{ error: String(error) }}; }});
  }}
  (async function () {{
    var seen = {{}};
    try {{
      var cache = window.zelmarDesktop.offlineCache;
      seen.before = await answer(cache.read());
      seen.wipe = await answer(cache.wipe({member}));
      var value = {cache};
      if (value !== null) seen.write = await answer(cache.write(value));
      seen.after = await answer(cache.read());
    }} catch (e) {{
      seen.fault = String(e);
    }}
    fetch("/report", {{ method: "POST", body: JSON.stringify(seen) }});
  }})();
</script>)HTML",
                       fmt::arg("member", json(member).dump()), fmt::arg("cache", cache.dump()));
}

json answered(json value) { return {{"value", std::move(value)}}; }

// What member_page reports for a member who had no cache and writes `cache`.
json first_write_report(const json& cache)
{
    return {{"before", answered(nullptr)},
            {"wipe", answered(nullptr)},
            {"write", answered(nullptr)},
            {"after", answered(cache)}};
}

// The cache files in the product folder.
std::vector<fs::path> cache_files(const fs::path& folder)
{
    static const std::regex name(R"(offline-cache-[0-9a-f]{8}\.bin)");
    std::vector<fs::path> found;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(folder, missing))
        if (std::regex_match(entry.path().filename().string(), name))
            found.push_back(entry.path());
    return found;
}

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Whether a request to the site is a window loading the page, not the start
// page trying the site with fetch().
bool is_page_load(const HttpRequest& request) { return request.header("sec-fetch-mode") == "navigate"; }

TEST(RealOfflineCache, OpensTheSiteWhileItIsDownAndGoesWithTheMember)
{
    ProgramHome home;
    HttpServer site;
    // No ZELMAR_API_URL: the API base address is the site's origin, and it
    // names the cache file and the key record's account.
    const std::map<std::string, std::optional<std::string>> env{{"ZELMAR_SITE_URL", site.url("/")}};
    const std::string account = site.origin() + " offline cache";
    const fs::path product = home.data() / "Zelmar";
    site.route("POST", "/report", HttpResponse::text("ok"));

    const json cache = {
        {"user", {{"id", "A"}, {"name", "Dr. Anne Peeters"}}},
        {"appointments",
         {{{"id", 1}, {"start", "2024-05-06T09:00:00+02:00"}, {"patient", "Émile Dubois"}},
          {{"id", 2}, {"start", "2024-05-06T09:30:00+02:00"}},
          {{"id", 3}, {"start", "2024-05-07T14:00:00+02:00"}}}},
        {"blocks", json::array()},
        {"contacts", {{{"id", "c1"}, {"name", "Émile Dubois"}}, {{"id", "c2"}, {"name", "Zoë Maes"}}}},
        {"week", "2024-W19"},
    };

    // Member A signs in on the site and the page writes A's cache.
    fs::path file;
    std::uintmax_t size = 0;
    {
        site.route("GET", "/", HttpResponse::html(member_page("A", cache)));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
        auto seen = report(site, program);
        ASSERT_TRUE(seen.is_object()) << program.error_output();
        EXPECT_EQ(seen, first_write_report(cache)) << seen.dump();

        auto files = cache_files(product);
        ASSERT_EQ(files.size(), 1u) << log.text();
        file = files[0];
        EXPECT_EQ(permissions_of(file), fs::perms::owner_read | fs::perms::owner_write);
        size = fs::file_size(file);
        // The nonce and the tag around the compact JSON text, which is sealed.
        EXPECT_EQ(size, cache.dump().size() + 28);
        auto sealed = read_file(file);
        EXPECT_EQ(sealed.find("Dubois"), std::string::npos);
        EXPECT_EQ(sealed.find("appointments"), std::string::npos);
        EXPECT_TRUE(log.wait_for(
            fmt::format("INFO  offline cache saved: 3 appointment(s), 0 block(s), 2 contact(s), {} bytes\n", size),
            program))
            << log.text();

        // The key record, as another program of the session finds it.
        auto record = keyring_secret(credential_service, account);
        ASSERT_TRUE(record) << "no key record for " << account;
        auto stored = json::parse(*record, nullptr, false);
        ASSERT_TRUE(stored.is_object()) << *record;
        EXPECT_EQ(*record, fmt::format(R"({{"key":{},"owner":"A"}})", stored["key"].dump()));
        EXPECT_EQ(stored["key"].get<std::string>().size(), 44u);
    }

    // A write that died half-way left its temporary file behind.
    const fs::path stale = file.string() + ".tmp";
    write_file(stale, "half a cache");

    // The site is down: the start page reads the cache and gives way to the
    // site, whose load fails and brings the window back to the start page.
    site.down();
    {
        site.route("GET", "/", HttpResponse::html(member_page("B", nullptr)));
        LogTail log(home.log_file());
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
        ASSERT_TRUE(log.wait_for("INFO  offline cache present: true\n", program)) << log.text();
        const std::string read_line = fmt::format("INFO  offline cache read: {} bytes\n", size);
        const std::string load_failed = "): back to the start page\n";
        ASSERT_TRUE(log.wait_for(load_failed, program)) << log.text() << program.error_output();
        EXPECT_LT(log.text().find(read_line), log.text().find(load_failed)) << log.text();

        // The site comes back; the start page, trying again, opens it, and
        // its page reports member B: A's cache and key are wiped.
        site.up();
        auto seen = report(site, program, 1);
        ASSERT_TRUE(seen.is_object()) << program.error_output();
        EXPECT_EQ(seen, json({{"before", answered(cache)}, {"wipe", answered(nullptr)}, {"after", answered(nullptr)}}))
            << seen.dump();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_EQ(keyring_secret(credential_service, account), std::nullopt);
        EXPECT_NE(log.text().find("INFO  offline cache wiped\n"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("offline cache file not removed"), std::string::npos) << log.text();
    }

    // Without a cache, the start page keeps to its no-connection card. The
    // site drops every connection here, so that each try of the start page
    // shows: it tries again after a while, and never loads the site between.
    {
        site.route("GET", "/", HttpResponse{.raw = ""});
        LogTail log(home.log_file());
        std::size_t earlier = site.requests("/").size();
        Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
        ASSERT_TRUE(log.wait_for("INFO  offline cache present: false\n", program)) << log.text();
        ASSERT_TRUE(wait_for(site, "/", program, earlier + 2)) << program.error_output();
        auto tries = site.requests("/");
        tries.erase(tries.begin(), tries.begin() + static_cast<std::ptrdiff_t>(earlier));
        EXPECT_TRUE(std::ranges::none_of(tries, is_page_load));
        EXPECT_EQ(log.text().find("offline cache read:"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("back to the start page"), std::string::npos) << log.text();
    }
}

TEST(RealOfflineCache, AProductFolderThatIsALinkHoldsTheCacheTheSettingsAndTheLog)
{
    // The user moved the program's data to another disk and left a link.
    ProgramHome home;
    const fs::path disk = home.path() / "other-disk" / "Zelmar";
    fs::create_directories(disk);
    fs::create_directories(home.data());
    fs::create_directory_symlink(disk, home.data() / "Zelmar");

    HttpServer site;
    const std::map<std::string, std::optional<std::string>> env{{"ZELMAR_SITE_URL", site.url("/")}};
    const json cache = {{"user", {{"id", "A"}}}, {"appointments", json::array()}, {"week", "2024-W19"}};
    site.route("POST", "/report", HttpResponse::text("ok"));
    site.route("GET", "/", HttpResponse::html(member_page("A", cache)));
    Program program(home, ZELMAR_DESKTOP_EXECUTABLE, {}, env);
    auto seen = report(site, program);
    ASSERT_TRUE(seen.is_object()) << program.error_output();
    EXPECT_EQ(seen, first_write_report(cache)) << seen.dump();

    EXPECT_TRUE(fs::is_symlink(home.data() / "Zelmar"));
    EXPECT_EQ(cache_files(disk).size(), 1u);
    // The first start's registration at login saved the settings.
    auto settings = parse_settings(read_file(disk / "desktop-settings.json"));
    ASSERT_TRUE(settings) << program.error_output();
    EXPECT_TRUE(settings->autostart_registered);
    const fs::path log_file = disk / "logs" / "zelmar.log";
    EXPECT_TRUE(wait_until([&] { return read_file(log_file).find("INFO  offline cache saved: ") != std::string::npos; }))
        << read_file(log_file);
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find(fmt::format("loading {} (at login: false)\n", site.url("/"))), std::string::npos) << log;
    EXPECT_EQ(log.find("Not a directory"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelmar::testing
