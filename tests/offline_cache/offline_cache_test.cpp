/*
 * Checks the offline cache end to end against a fake credential store and a temporary folder: a
 * cache is made and its key loaded, a member is reported, values or page texts are written, and
 * they are sealed to a file and read back. Each test drives the cache only through its public
 * calls, then inspects the file, its temporary sibling, the key record in the store and the
 * cache's log lines. The fixture's start() mirrors program start, so every test creates a cache
 * and calls load_key before anything else. Failure paths are forced by error fields on the fake
 * store, by a random source that refuses, or by a directory placed where the temporary file goes.
 */
#include "offline_cache/offline_cache.h"

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "fakes/fake_credential_store.h"
#include "fakes/recording_logger.h"
#include "fakes/temp_folder.h"
#include "offline_cache/cache_file.h"
#include "offline_cache/offline_cache_commands.h"

namespace zelmar::offline_cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Service name under which the fake store holds key records; record() and the spoiling cases look
// up the same service and account pair the cache uses.
constexpr std::string_view service = "be.zelmar.desktop";
// Only log records with this target count as cache lines in lines(); lines from other parts of the
// program are skipped.
constexpr std::string_view log_target = "zelmar_desktop::offline_cache";

// Builds a member's data with the arrays the save log counts: one block, one contact and the given
// number of appointments, with ids running from 0 to appointments - 1, so member_data("m-1", 2)
// holds appointments 0 and 1.
json member_data(std::string_view id, std::size_t appointments = 1)
{
    json value = {{"user", {{"id", id}, {"name", "Dr. An Peeters"}}},
                  {"appointments", json::array()},
                  {"blocks", json::array({{{"from", "12:00"}, {"to", "13:00"}}})},
                  {"contacts", json::array({{{"name", "Jan Janssens"}, {"phone", "+32 470 12 34 56"}}})}};
    for (std::size_t i = 0; i < appointments; ++i)
        value["appointments"].push_back({{"id", i}, {"start", "2024-05-01T09:00:00+02:00"}});
    return value;
}

// The value of a read, for comparing with what was written.
std::optional<json> parsed(const std::optional<std::string>& text)
{
    // An absent read stays absent, so tests can compare against std::nullopt; a present text is
    // parsed, which makes comparisons ignore member order and white space.
    if (!text)
        return std::nullopt;
    return json::parse(*text);
}

// Each test gets a fresh temporary folder and a fresh fake store; caches started within one test
// share both, so a later start() sees what an earlier one left.
class OfflineCacheTest : public ::testing::Test {
protected:
    // Drops log records from earlier tests so that lines() sees only this test's output.
    void SetUp() override { testing::recording_logger().take(); }

    // The cache as the program's start makes it, with its key read.
    std::shared_ptr<OfflineCache> start(RandomSource random = system_random, std::string api_base = "https://api.zelmar.be",
                                        std::chrono::milliseconds answer_wait = platform::credential_answer_wait)
    {
        // The key store is bound to the account derived from the API base, so different bases keep
        // separate key records as well as separate files.
        auto cache = OfflineCache::create(api_base, m_temp.path(),
                                          std::make_unique<CredentialKeyStore>(m_store, cache_key_account(api_base)),
                                          std::move(random), answer_wait);
        // Loading the key right after creation is the order the program uses; tests that need a
        // store that does not answer pass a short answer_wait so this call returns quickly.
        cache->load_key();
        return cache;
    }

    fs::path file(std::string_view api_base = "https://api.zelmar.be") const
    {
        // The path of this API base's cache in the temporary folder, computed by the same function
        // the cache uses for its own path.
        return cache_file_path(m_temp.path(), api_base);
    }

    std::optional<std::string> record(std::string_view api_base = "https://api.zelmar.be")
    {
        // The raw key record text, or nullopt once a wipe has removed it; comparing it before and
        // after a step shows whether the cache touched the store.
        return m_store->secret(service, cache_key_account(api_base));
    }

    // The key on record, as the cache itself would load it.
    std::optional<HeldKey> key_on_record()
    {
        // A load error is treated like a missing record, so callers get nullopt either way; tests
        // use this to see the owner and key bytes the cache stored.
        return CredentialKeyStore(m_store, cache_key_account("https://api.zelmar.be")).load().value_or(std::nullopt);
    }

    // The cache's log lines since the last clear_lines().
    static std::vector<std::string> lines()
    {
        std::vector<std::string> found;
        for (const auto& record : testing::recording_logger().records()) {
            if (record.target == log_target) {
                // Every cache line is expected at Info level; a line at any other level fails the
                // test at the point where lines() is called.
                EXPECT_EQ(record.level, log::Level::Info) << record.message;
                found.push_back(record.message);
            }
        }
        return found;
    }
    // Dropping the records here lets a test check only the lines from the steps that follow.
    static void clear_lines() { testing::recording_logger().take(); }

    testing::TempFolder m_temp;
    std::shared_ptr<testing::FakeCredentialStore> m_store = std::make_shared<testing::FakeCredentialStore>();
};

TEST_F(OfflineCacheTest, AnEarlierRunsCacheIsReadableAtOnce)
{
    {
        // The inner scope ends this cache before the next start, as a program exit would.
        auto cache = start();
        EXPECT_EQ(cache->path(), file());
        // With no file and no key record yet, load reports the cache as absent.
        EXPECT_EQ(lines(), std::vector<std::string>{"offline cache present: false"});
        EXPECT_EQ(parsed(cache->read()), std::nullopt);
        cache->member_signed_in("m-1");
        // This first write creates the key record owned by m-1 and seals two appointments.
        ASSERT_TRUE(cache->write(member_data("m-1", 2)));
    }
    clear_lines();
    auto cache = start();
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache present: true"});
    // Before any member is reported, the cache on record is answered...
    EXPECT_EQ(parsed(cache->read()), member_data("m-1", 2));
    // A successful read logs the size of the whole file, not the size of the text.
    EXPECT_EQ(lines().back(), fmt::format("offline cache read: {} bytes", fs::file_size(file())));
    // ...but nothing can be written.
    EXPECT_EQ(cache->write(member_data("m-1")).error().text, "no member signed in");

    // A key without its file is no cache.
    fs::remove(file());
    clear_lines();
    cache = start();
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache present: false"});
    EXPECT_EQ(parsed(cache->read()), std::nullopt);
    // Reading a missing file logs nothing, so the start line is the only line.
    EXPECT_EQ(lines().size(), 1u);
}

// This key record and file pair are fixed bytes, so any change to how keys are stored or texts are
// sealed must still read them. The table is 49 bytes: the 21-byte text plus the 28 bytes of
// overhead, the first 12 of which are the nonce.
TEST_F(OfflineCacheTest, AFileAnEarlierBuildWroteIsRead)
{
    // The key record and the file as an earlier build left them: the key
    // 00 01 .. 1f for member m-7, and the text sealed with the nonce 64 .. 6f.
    ASSERT_TRUE(m_store->set(service, cache_key_account("https://api.zelmar.be"),
                             R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","owner":"m-7"})"));
    const std::uint8_t sealed[] = {0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x33, 0x39,
                                   0xab, 0x15, 0x1c, 0x9b, 0x74, 0xa4, 0x45, 0x40, 0x36, 0x8c, 0xf8, 0x5f, 0x48, 0x90,
                                   0x6f, 0xf5, 0x24, 0x77, 0xf6, 0x8a, 0xb6, 0xac, 0x76, 0x71, 0x34, 0x87, 0xf7, 0x29,
                                   0x04, 0xde, 0x2a, 0x05, 0x26, 0x0a, 0xb3};
    testing::write_file(file(), std::string(std::begin(sealed), std::end(sealed)));
    auto cache = start();
    EXPECT_EQ(cache->read(), R"({"user":{"id":"m-7"}})");
    // Reporting the key's own owner keeps the cache, so the read after it gives the same text.
    cache->member_signed_in("m-7");
    EXPECT_EQ(cache->read(), R"({"user":{"id":"m-7"}})");
}

TEST_F(OfflineCacheTest, WritesOnlyTheDataOfTheMemberSignedIn)
{
    auto cache = start();
    cache->member_signed_in("1");
    struct Case {
        const char* what;
        json value;
        std::string_view error;
    };
    // The cases are written in turn, and only the last one succeeds. A number 1 for member "1" is
    // refused, so the id must be a string equal to the member reported.
    const Case cases[] = {
        {"the member's id as a number", {{"user", {{"id", 1}}}}, "not the member signed in"},
        {"another member", member_data("2"), "not the member signed in"},
        {"no id", {{"user", {{"name", "x"}}}}, "not the member signed in"},
        {"a null id", {{"user", {{"id", nullptr}}}}, "not the member signed in"},
        {"no user", {{"appointments", json::array()}}, "not the member signed in"},
        {"a user that is a text", {{"user", "1"}}, "not the member signed in"},
        {"an array", json::array({member_data("1")}), "not the member signed in"},
        {"null", nullptr, "not the member signed in"},
        {"the member's own data", member_data("1"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = cache->write(c.value);
        // An accepted write maps to an empty error text here, so a single comparison covers both
        // outcomes.
        EXPECT_EQ(written ? "" : written.error().text, c.error);
    }
    // The refused writes left nothing behind, so the read gives the one accepted value.
    EXPECT_EQ(parsed(cache->read()), member_data("1"));
}

TEST_F(OfflineCacheTest, SavesPrivatelyAndLogsWhatItSaved)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    clear_lines();
    json value = {{"user", {{"id", "m-1"}}}, {"appointments", json::array({1, 2, 3})}, {"contacts", "none"}};
    ASSERT_TRUE(cache->write(value));

    // The file holds the dumped text plus 28 bytes, so a 60-byte text would make an 88-byte file.
    // The log reports that file size and counts arrays only: contacts is a text here and blocks is
    // absent, so both count 0.
    const std::size_t size = value.dump().size() + 28;
    EXPECT_EQ(fs::file_size(file()), size);
    EXPECT_EQ(lines(), std::vector<std::string>{fmt::format(
                           "offline cache saved: 3 appointment(s), 0 block(s), 0 contact(s), {} bytes", size)});
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // Only the owner may read or write the file: the permission bits are 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file remains after a successful write.
    EXPECT_FALSE(fs::exists(temp_path(file())));
    ASSERT_TRUE(key_on_record());
    // The first write stored a new key record owned by the member signed in.
    EXPECT_EQ(key_on_record()->owner, "m-1");

    // The file holds neither the data nor the key in the clear, and the log
    // holds neither either.
    const std::string on_disk = testing::read_file(file());
    // The member id does not appear in the sealed bytes, so the text is not stored in the clear.
    EXPECT_EQ(on_disk.find("m-1"), std::string::npos);
    ASSERT_TRUE(cache->write(member_data("m-1")));
    EXPECT_EQ(testing::read_file(file()).find("Janssens"), std::string::npos);
    // The stored key is the text in the record's key field; no log line may contain it.
    const std::string stored_key = json::parse(*record())["key"];
    for (const auto& line : lines()) {
        EXPECT_EQ(line.find("Janssens"), std::string::npos) << line;
        EXPECT_EQ(line.find(stored_key), std::string::npos) << line;
    }
}

TEST_F(OfflineCacheTest, APagesTextIsSealedAsItCameWithoutItsWhiteSpace)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    clear_lines();
    // Members in the page's order, escapes as the page wrote them, white
    // space between tokens but not inside strings.
    const std::string text = " {\"week\" : \"2024-W19\",\n \"user\":{\"id\":\"m-1\", \"name\":\"An \\u0050eeters\"},"
                             "\t\"appointments\":[ {\"note\":\"a b\\\"c\"} , 2 ],\r\n\"blocks\":[]}\n";
    const std::string compact = "{\"week\":\"2024-W19\",\"user\":{\"id\":\"m-1\",\"name\":\"An \\u0050eeters\"},"
                                "\"appointments\":[{\"note\":\"a b\\\"c\"},2],\"blocks\":[]}";
    // write_text seals the page's own text rather than a re-serialised value, so read returns
    // these exact bytes.
    ASSERT_TRUE(cache->write_text(text));
    EXPECT_EQ(cache->read(), compact);
    // The size follows the same rule: the compact text plus 28 bytes.
    EXPECT_EQ(fs::file_size(file()), compact.size() + 28);
    // The save line counts the 2 appointment entries; blocks is empty and contacts is absent, so
    // both count 0.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           fmt::format("offline cache saved: 2 appointment(s), 0 block(s), 0 contact(s), {} bytes",
                                       compact.size() + 28),
                           fmt::format("offline cache read: {} bytes", compact.size() + 28)}));

    // A compact text is sealed byte for byte, its member order kept.
    const std::string ordered = R"({"user":{"id":"m-1"},"b":1,"a":[true,null,-1.5e3]})";
    ASSERT_TRUE(cache->write_text(ordered));
    EXPECT_EQ(cache->read(), ordered);
    // A fresh start loads the key and reads the file anew, so this checks what is on disk rather
    // than anything the first cache object holds.
    EXPECT_EQ(start()->read(), ordered) << "a later run, which checks the file, reads the same";
}

TEST_F(OfflineCacheTest, TheMemberIsReadOnTheWayThroughTheText)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    ASSERT_TRUE(cache->write_text(R"({"user":{"id":"m-1"},"n":0})"));
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {R"({"user":{"id":"m-1"},"n":1})", ""},
        {R"({"user":{"name":"x","id":"m-1","more":[{"id":"m-2"}]},"n":2})", ""},
        {R"({"user":{"id":"m-\u0031"},"n":3})", ""},
        {R"({"us\u0065r":{"id":"m-1"},"n":4})", ""},
        // Given twice, the last one counts, as for the page that reads it back.
        {R"({"user":{"id":"m-2"},"user":{"id":"m-1"},"n":5})", ""},
        {R"({"user":{"id":"m-1","id":"m-2"},"n":6})", "not the member signed in"},
        {R"({"user":{"id":"m-1"},"user":null})", "not the member signed in"},
        {R"({"n":7,"deep":{"user":{"id":"m-1"}}})", "not the member signed in"},
        {R"({"user":{"id":1},"n":8})", "not the member signed in"},
        {R"([{"user":{"id":"m-1"}}])", "not the member signed in"},
        {R"({"user":{"id":"m-1"},"n":9,})", "not a JSON value: trailing comma at line 1 column 28"},
        {R"({"user":{"id":"m-1"},"n":"\ud800"})", "not a JSON value: lone leading surrogate in hex escape at line 1 column 33"},
        {std::string(R"({"user":{"id":"m-1"},"n":"a)") + "\xff\"}", "not a JSON value: invalid unicode code point at line 1 column 28"},
        {R"({"user":{"id":"m-1"}} {})", "not a JSON value: trailing characters at line 1 column 23"},
    };
    // Tracks the last accepted text; it starts as the text written above, so a refused first case
    // would read back this text.
    std::string last = R"({"user":{"id":"m-1"},"n":0})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto written = cache->write_text(c.text);
        // Parse errors carry the parser's message with line and column after the prefix "not a
        // JSON value: ".
        EXPECT_EQ(written ? "" : written.error().text, c.error);
        if (written)
            last = c.text;
        // Every case, accepted or refused, ends with read returning exactly the last accepted
        // text.
        EXPECT_EQ(cache->read(), last) << "a refused text leaves the sealed copy whole";
    }
}

// A value nested 300 arrays deep must survive sealing, reading and parsing back.
TEST_F(OfflineCacheTest, ReadsBackADeeplyNestedValue)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    json value = {{"user", {{"id", "m-1"}}}, {"deep", json::array()}};
    json* inner = &value["deep"];
    for (int depth = 0; depth < 300; ++depth) {
        inner->push_back(json::array());
        inner = &inner->back();
    }
    ASSERT_TRUE(cache->write(value));
    EXPECT_EQ(parsed(cache->read()), value);
}

TEST_F(OfflineCacheTest, WritesUpTo4MiBOfJson)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    // Pads a minimal member value with x characters until its dump is exactly the given length;
    // the EXPECT confirms the padding arithmetic.
    const auto value_of_length = [](std::size_t length) {
        json value = {{"user", {{"id", "m-1"}}}, {"pad", ""}};
        value["pad"] = std::string(length - value.dump().size(), 'x');
        EXPECT_EQ(value.dump().size(), length);
        return value;
    };
    // 4,194,304 bytes is 4 MiB, the largest text accepted; the file is 28 bytes more, 4,194,332.
    ASSERT_TRUE(cache->write(value_of_length(4'194'304)));
    EXPECT_EQ(fs::file_size(file()), 4'194'332u);

    clear_lines();
    // One byte over the limit is refused, and the refusal logs the text's size rather than a file
    // size.
    EXPECT_EQ(cache->write(value_of_length(4'194'305)).error().text, "too large");
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache refused: 4194305 bytes"});
    // The refused write left the 4 MiB value in place.
    EXPECT_EQ(parsed(cache->read()), value_of_length(4'194'304));
}

TEST_F(OfflineCacheTest, KeepsTheCacheOnlyForItsOwner)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    ASSERT_TRUE(cache->write(member_data("m-1")));

    clear_lines();
    // Reporting the owner again keeps the file and logs that it was kept.
    cache->member_signed_in("m-1");
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache kept for the member signing in"});
    EXPECT_EQ(parsed(cache->read()), member_data("m-1"));

    // Both another member and a sign-out, which is the empty optional, must wipe.
    for (std::optional<std::string> other : {std::optional<std::string>("m-2"), std::optional<std::string>()}) {
        SCOPED_TRACE(other.value_or("signed out"));
        cache->member_signed_in("m-1");
        ASSERT_TRUE(cache->write(member_data("m-1")));
        // A leftover temporary file is planted so the test can see that the wipe removes it too.
        testing::write_file(temp_path(file()), "left by a failed write");
        clear_lines();
        cache->member_signed_in(other);
        EXPECT_EQ(lines(), std::vector<std::string>{"offline cache wiped"});
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_FALSE(fs::exists(temp_path(file())));
        // A wipe removes the key record as well as the files.
        EXPECT_EQ(record(), std::nullopt);
        EXPECT_EQ(parsed(cache->read()), std::nullopt);
    }
    // Signed out, nothing can be written.
    EXPECT_EQ(cache->write(member_data("m-1")).error().text, "no member signed in");
}

TEST_F(OfflineCacheTest, TwoMembersInTurn)
{
    auto cache = start();
    cache->member_signed_in("a");
    ASSERT_TRUE(cache->write(member_data("a", 1)));
    const auto key_of_a = key_on_record();

    // Switching to b wipes a's file at once, before b writes anything.
    cache->member_signed_in("b");
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(cache->write(member_data("b", 2)));
    ASSERT_TRUE(key_on_record());
    EXPECT_EQ(key_on_record()->owner, "b");
    // b's first write made a fresh key rather than reusing a's key under a new owner.
    EXPECT_NE(key_on_record()->key, key_of_a->key);
    EXPECT_EQ(parsed(cache->read()), member_data("b", 2));

    // Returning to a does not bring a's cache back: it was wiped at the first switch, and now b's
    // is wiped too.
    cache->member_signed_in("a");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(record(), std::nullopt);
    EXPECT_EQ(parsed(cache->read()), std::nullopt);
    ASSERT_TRUE(cache->write(member_data("a", 3)));
    EXPECT_EQ(parsed(cache->read()), member_data("a", 3));
}

TEST_F(OfflineCacheTest, ADamagedFileReadsAsNothingUntilTheNextWrite)
{
    using Bytes = std::vector<std::uint8_t>;
    const std::string text = member_data("m-1").dump();
    struct Case {
        const char* what;
        // Each case receives the key on record and the sealed bytes, and returns the bytes to put
        // in the file.
        std::function<std::string(const HeldKey&, std::string sealed)> damage;
    };
    const auto as_text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // 27 bytes is one short of the 28 bytes every sealed file has beyond its text. A text sealed
    // for m-2 with m-1's key bytes is unreadable, so the owner is checked as well as the key.
    const Case cases[] = {
        {"empty", [](auto&, auto) { return std::string(); }},
        {"27 bytes", [](auto&, std::string sealed) { return sealed.substr(0, 27); }},
        {"one byte cut off", [](auto&, std::string sealed) { return sealed.substr(0, sealed.size() - 1); }},
        {"a bit flipped", [](auto&, std::string sealed) { sealed[sealed.size() / 2] ^= 0x10; return sealed; }},
        {"a byte added", [](auto&, std::string sealed) { return sealed + "x"; }},
        {"sealed for another member with the same key",
         [&](const HeldKey& key, auto) { return as_text(seal(HeldKey("m-2", key.key), text).value()); }},
        {"sealed with another key",
         [&](const HeldKey& key, auto) { return as_text(seal(new_cache_key(key.owner).value(), text).value()); }},
        {"sealed text that is no JSON",
         [&](const HeldKey& key, auto) { return as_text(seal(key, R"({"user":)").value()); }},
        {"sealed empty text", [&](const HeldKey& key, auto) { return as_text(seal(key, "").value()); }},
        {"sealed value with a NUL and more after it",
         [&](const HeldKey& key, auto) { return as_text(seal(key, std::string_view("0\0}{", 4)).value()); }},
        {"sealed text with a NUL in place of a closing bracket",
         [&](const HeldKey& key, auto) { return as_text(seal(key, std::string_view("[0\0", 3)).value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a new cache on the same folder; the sign-out at the end of the loop
        // wiped the previous case's file and key.
        auto cache = start();
        cache->member_signed_in("m-1");
        ASSERT_TRUE(cache->write(member_data("m-1")));
        const std::string damaged = c.damage(*key_on_record(), testing::read_file(file()));
        testing::write_file(file(), damaged);
        const auto record_before = record();

        clear_lines();
        // Damage is found only on read: the read gives nothing and logs the size of what is on
        // disk.
        EXPECT_EQ(parsed(cache->read()), std::nullopt);
        EXPECT_EQ(lines(), std::vector<std::string>{
                               fmt::format("offline cache unreadable, ignored: {} bytes", damaged.size())});
        // The file and its key stay: the page may still write over them.
        EXPECT_EQ(testing::read_file(file()), damaged);
        EXPECT_EQ(record(), record_before);

        // A fresh start sees the same.
        EXPECT_EQ(parsed(start()->read()), std::nullopt);

        // The next write replaces the damaged file using the same key, and the new value reads
        // back.
        ASSERT_TRUE(cache->write(member_data("m-1", 4)));
        EXPECT_EQ(parsed(cache->read()), member_data("m-1", 4));
        // Signing out wipes the file and key, so the next case starts with a new key.
        cache->member_signed_in(std::nullopt);
    }
}

TEST_F(OfflineCacheTest, AKeyRecordThatIsGoneOrDamagedMeansNoCache)
{
    const std::string account = cache_key_account("https://api.zelmar.be");
    struct Case {
        const char* what;
        std::function<void(testing::FakeCredentialStore&)> spoil;
    };
    const Case cases[] = {
        {"deleted outside the program", [&](auto& store) { (void)store.remove(service, account); }},
        {"not a record", [&](auto& store) { (void)store.set(service, account, "secret"); }},
        {"a key of 31 bytes",
         [&](auto& store) {
             (void)store.set(service, account,
                             R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==","owner":"m-1"})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Writes a sound cache and key record; the case then spoils only the record.
            auto cache = start();
            cache->member_signed_in("m-1");
            ASSERT_TRUE(cache->write(member_data("m-1")));
        }
        c.spoil(*m_store);
        clear_lines();
        auto cache = start();
        EXPECT_EQ(parsed(cache->read()), std::nullopt);
        // A record that is gone or unusable counts as no key, which is logged as no cache present.
        EXPECT_EQ(lines(), std::vector<std::string>{"offline cache present: false"});

        // Without a key, even the member who wrote the file starts afresh.
        cache->member_signed_in("m-1");
        // With no key the file cannot be read, so reporting even the member who wrote it removes
        // the file.
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(record(), std::nullopt);
    }
}

TEST_F(OfflineCacheTest, AKeyNotKnownYetWipesNothingAMembersCacheNeedsAndIsReadAgain)
{
    struct Case {
        const char* what;
        std::optional<std::optional<std::string>> report;  // a member report while the key is not known
        bool kept;
    };
    const Case cases[] = {
        {"no report", std::nullopt, true},
        {"the same member", std::optional<std::string>("m-1"), true},
        {"another member", std::optional<std::string>("m-2"), false},
    };
    // Error text the fake store returns while it does not answer; the key-read log line must echo
    // it.
    const std::string not_answered = "the keyring is locked";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto cache = start();
            cache->member_signed_in("m-1");
            ASSERT_TRUE(cache->write(member_data("m-1", 2)));
        }
        const auto sealed = testing::read_file(file());
        const auto key_record = record();

        // The store has not answered at the start (a keyring waiting on its
        // unlock prompt): the cache is not readable yet, and nothing goes.
        m_store->get_error = not_answered;
        clear_lines();
        // A 20 ms wait keeps start() short while the store does not answer.
        auto cache = start(system_random, "https://api.zelmar.be", std::chrono::milliseconds(20));
        // The failed key read logs the store's error text and then reports no cache present.
        EXPECT_EQ(lines(), (std::vector<std::string>{"offline cache key not read: " + not_answered,
                                                     "offline cache present: false"}));
        EXPECT_EQ(cache->read(), std::nullopt);
        // c.report wraps the member report in a further optional, so having no report is told
        // apart from reporting a sign-out.
        if (c.report)
            cache->member_signed_in(*c.report);
        // Writes are refused until the key is known, whatever report was made.
        EXPECT_EQ(cache->write(member_data("m-1")).error().text, "the credential store has not answered yet");
        // load_key may be called again; it keeps failing while the store errs.
        EXPECT_FALSE(cache->load_key());
        EXPECT_EQ(testing::read_file(file()), sealed);
        EXPECT_EQ(record(), key_record);
        // The counters cover this case only, since they are reset at the end of the loop. Two is
        // what the first run made, so any higher count would mean the cache wrote or wiped while
        // its key was unknown.
        EXPECT_EQ(m_store->sets + m_store->removes, 2) << "only the first run's key record and wipe";

        // It answers: the member rule is applied to the report kept meanwhile.
        m_store->get_error.reset();
        clear_lines();
        // Once the store answers, load_key succeeds, and a second call succeeds as well.
        EXPECT_TRUE(cache->load_key());
        EXPECT_TRUE(cache->load_key());
        EXPECT_EQ(lines().front(), "offline cache key read, cache present: true");
        // Reporting m-1, or nothing, keeps m-1's cache; an m-2 report held since before the key
        // was read now causes a wipe.
        if (c.kept) {
            EXPECT_EQ(parsed(cache->read()), member_data("m-1", 2));
            EXPECT_EQ(record(), key_record);
        } else {
            EXPECT_EQ(lines().back(), "offline cache wiped");
            EXPECT_FALSE(fs::exists(file()));
            EXPECT_EQ(record(), std::nullopt);
        }
        // Clears the file, the key record and the counters so the next case's first run starts
        // from nothing.
        fs::remove(file());
        (void)m_store->remove(service, cache_key_account("https://api.zelmar.be"));
        m_store->sets = m_store->removes = 0;
    }
}

TEST_F(OfflineCacheTest, ASignOutWipesAtOnceKeyOrNoKey)
{
    {
        auto cache = start();
        cache->member_signed_in("m-1");
        ASSERT_TRUE(cache->write(member_data("m-1", 2)));
    }
    // A copy at the temporary path lets the test check that a wipe removes that file too.
    fs::copy_file(file(), temp_path(file()));
    const auto old_record = record();
    // The store has not answered: a sign-out (the unpair and revoke paths
    // too) needs no key to know that the cache goes.
    m_store->get_error = "the keyring is locked";
    auto cache = start(system_random, "https://api.zelmar.be", std::chrono::milliseconds(20));
    clear_lines();
    // A sign-out wipes at once, even though the key was never read.
    cache->member_signed_in(std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache wiped"});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(temp_path(file())));
    EXPECT_EQ(record(), std::nullopt);
    // Nobody's key is held from now on, whatever a late read brings back:
    // the next member starts afresh, at once.
    m_store->get_error.reset();
    (void)m_store->set(service, cache_key_account("https://api.zelmar.be"), *old_record);
    // The late read finds the old record, yet read gives nothing: after a sign-out, no key is
    // held.
    EXPECT_TRUE(cache->load_key());
    EXPECT_EQ(cache->read(), std::nullopt);
    cache->member_signed_in("m-1");
    ASSERT_TRUE(cache->write(member_data("m-1", 1)));
    // m-1's next write stored a new key record instead of using the old one.
    EXPECT_NE(record(), old_record);
}

TEST_F(OfflineCacheTest, AFailedWriteLeavesThePreviousCache)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    ASSERT_TRUE(cache->write(member_data("m-1", 1)));
    const std::string before = testing::read_file(file());

    // A directory where the temporary file goes makes the write fail with the system's error text.
    fs::create_directory(temp_path(file()));
    clear_lines();
    EXPECT_EQ(cache->write(member_data("m-1", 2)).error().text, "Is a directory");
    EXPECT_EQ(lines(), std::vector<std::string>{"offline cache not written: Is a directory"});
    // The sealed file from before is untouched, as both this cache and a fresh one show.
    EXPECT_EQ(testing::read_file(file()), before);
    EXPECT_EQ(parsed(cache->read()), member_data("m-1", 1));
    EXPECT_EQ(parsed(start()->read()), member_data("m-1", 1));

    // A wipe carries on past a file it cannot remove.
    clear_lines();
    // One removal fails with the same error; the wipe logs it and goes on to remove the cache file
    // and the key record.
    cache->member_signed_in("m-2");
    EXPECT_EQ(lines(), (std::vector<std::string>{"offline cache file not removed: Is a directory",
                                                 "offline cache wiped"}));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(record(), std::nullopt);
    EXPECT_EQ(parsed(cache->read()), std::nullopt);
}

TEST_F(OfflineCacheTest, AKeyThatCannotBeStoredIsNotUsed)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    // set_error makes storing a key record fail, so the write returns the store's error and writes
    // no file.
    m_store->set_error = "Cannot create an item in a locked collection";
    EXPECT_EQ(cache->write(member_data("m-1")).error().text, "Cannot create an item in a locked collection");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(parsed(cache->read()), std::nullopt);

    // Once the store works again, the same write succeeds.
    m_store->set_error.reset();
    ASSERT_TRUE(cache->write(member_data("m-1")));
    EXPECT_EQ(parsed(cache->read()), member_data("m-1"));
}

TEST_F(OfflineCacheTest, NoRandomnessWritesNothing)
{
    std::atomic<int> random_calls_allowed = 0;
    // fetch_sub returns the count before the decrement, so each call uses one permit and any call
    // with no permit left fails.
    auto cache = start([&](std::span<std::uint8_t> buffer) {
        if (random_calls_allowed.fetch_sub(1) <= 0)
            return false;
        return system_random(buffer);
    });
    cache->member_signed_in("m-1");
    // With no permits, making the key fails and no record is stored.
    EXPECT_EQ(cache->write(member_data("m-1")).error().text, "no randomness");
    EXPECT_EQ(record(), std::nullopt);

    random_calls_allowed = 2;  // the key and the nonce
    ASSERT_TRUE(cache->write(member_data("m-1", 1)));
    const std::string before = testing::read_file(file());
    random_calls_allowed = 0;  // the next nonce
    // With the key already held, only a nonce is needed; when it fails, the previous file is kept.
    EXPECT_EQ(cache->write(member_data("m-1", 2)).error().text, "no randomness");
    EXPECT_EQ(testing::read_file(file()), before);
    EXPECT_EQ(parsed(cache->read()), member_data("m-1", 1));
}

TEST_F(OfflineCacheTest, EachApiBaseHasItsOwnCache)
{
    auto first = start(system_random, "https://api.zelmar.be");
    auto second = start(system_random, "http://127.0.0.1:8000");
    // Each API base has its own file path and its own key account.
    EXPECT_NE(first->path(), second->path());
    first->member_signed_in("m-1");
    second->member_signed_in("m-2");
    ASSERT_TRUE(first->write(member_data("m-1", 1)));
    ASSERT_TRUE(second->write(member_data("m-2", 2)));
    EXPECT_EQ(parsed(start(system_random, "https://api.zelmar.be")->read()), member_data("m-1", 1));
    EXPECT_EQ(parsed(start(system_random, "http://127.0.0.1:8000")->read()), member_data("m-2", 2));

    // Signing out of the second base removes only its key record, and the first cache still reads.
    second->member_signed_in(std::nullopt);
    EXPECT_EQ(record("http://127.0.0.1:8000"), std::nullopt);
    EXPECT_TRUE(record("https://api.zelmar.be"));
    EXPECT_EQ(parsed(first->read()), member_data("m-1", 1));
}

TEST_F(OfflineCacheTest, OperationsFromManyThreadsNeverSeeAHalfMadeState)
{
    auto cache = start();
    cache->member_signed_in("m-1");
    std::vector<std::thread> threads;
    std::atomic<int> bad_reads = 0;
    // Of the six threads, 0 and 3 write, 1 and 4 read, and 2 and 5 switch members; every fifth
    // switch goes to m-2 and back, which wipes.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t % 3 == 0) {
                    (void)cache->write(member_data("m-1", static_cast<std::size_t>(i)));
                } else if (t % 3 == 1) {
                    auto value = parsed(cache->read());
                    // A read may find nothing after a wipe, but anything it does find must belong
                    // to m-1.
                    if (value && (*value)["user"]["id"] != "m-1")
                        ++bad_reads;
                } else {
                    cache->member_signed_in(i % 5 == 0 ? "m-2" : "m-1");
                    cache->member_signed_in("m-1");
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad_reads, 0);
    // No log line may report damage, so no reader saw a file in the middle of a write or a wipe.
    for (const auto& line : lines())
        EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
    ASSERT_TRUE(cache->write(member_data("m-1", 9)));
    // After the threads finish, a write and a fresh start still agree.
    EXPECT_EQ(parsed(start()->read()), member_data("m-1", 9));
}

TEST_F(OfflineCacheTest, PageCommandsAnswerJson)
{
    auto cache = start();
    // With no cache, the read command answers the JSON text null.
    EXPECT_EQ(offline_cache_read(*cache), "null");
    EXPECT_EQ(offline_cache_write(*cache, member_data("m-1")).error().text, "no member signed in");
    // Wiping with a member id leaves that member reported, since the write after it succeeds.
    EXPECT_TRUE(offline_cache_wipe(*cache, "m-1"));
    EXPECT_TRUE(offline_cache_write(*cache, member_data("m-1")));
    // The text as it was written: compact, members in name order.
    EXPECT_EQ(offline_cache_read(*cache), zelmar::json::write(member_data("m-1")));
    // Wiping with no member signs out, so the read answers null again.
    EXPECT_TRUE(offline_cache_wipe(*cache, std::nullopt));
    EXPECT_EQ(offline_cache_read(*cache), "null");
}

}  // namespace
}  // namespace zelmar::offline_cache
