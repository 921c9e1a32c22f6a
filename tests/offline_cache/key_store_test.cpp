/*
 * Tests how the offline cache key is kept in a credential store, with one account per API base.
 * The record is JSON holding the key in base64 and its owner, and CredentialKeyStore stores, loads
 * and removes it through a fake store. parse_stored accepts an object or a two-element array, with
 * error messages of the same form as the registration parser. load has three outcomes: a key, no
 * key (a nullopt value), or an error when the store fails, so a locked keyring is never taken for
 * an absent key.
 */
#include "offline_cache/key_store.h"

#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_credential_store.h"

namespace zelmar::offline_cache {
namespace {

// The service and account the fake store is checked against; the account is as cache_key_account
// builds it.
constexpr std::string_view service = "be.zelmar.desktop";
constexpr std::string_view account = "https://api.zelmar.be offline cache";
// The bytes 0, 1, ..., 31 in base64.
constexpr std::string_view key_0_to_31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

HeldKey key_0_to_31_for(std::string owner)
{
    std::array<std::uint8_t, key_size> bytes{};
    std::iota(bytes.begin(), bytes.end(), 0);
    return HeldKey(std::move(owner), bytes);
}

TEST(CacheKeyAccount, IsTheApiBaseAndOfflineCache)
{
    // The account is the API base, a space and "offline cache".
    EXPECT_EQ(cache_key_account("https://api.zelmar.be"), account);
}

TEST(ParseStored, ReadsTheObjectOrThePair)
{
    struct Case {
        std::string_view text;
        std::string_view key, owner, error;
    };
    // Unknown fields are ignored and duplicates rejected; an array must hold exactly the key, then
    // the owner.
    const Case cases[] = {
        {R"({"key":"k","owner":"m-1"})", "k", "m-1", ""},
        {R"({"owner":"m-1","key":"k","since":3})", "k", "m-1", ""},
        {R"(["k","m-1"])", "k", "m-1", ""},
        {R"({"key":"k","key":"k","owner":"m-1"})", "", "", "duplicate field `key`"},
        {R"({"key":"k"})", "", "", "missing field `owner`"},
        {R"({"key":"k","owner":7})", "", "", "invalid type: integer `7`, expected a string"},
        {R"(["k"])", "", "", "invalid length 1, expected struct Stored with 2 elements"},
        {R"(["k","m-1","x"])", "", "", "invalid length 3, expected struct Stored with 2 elements"},
        {R"("k")", "", "", "invalid type: string \"k\", expected struct Stored"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        auto stored = parse_stored(c.text);
        // An empty error text marks a case expected to parse.
        if (c.error.empty()) {
            ASSERT_TRUE(stored) << stored.error().text;
            EXPECT_EQ(stored->key, c.key);
            EXPECT_EQ(stored->owner, c.owner);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error().text, c.error);
        }
    }
}

TEST(CredentialKeyStore, StoresTheRecordAsCompactJson)
{
    auto store = std::make_shared<testing::FakeCredentialStore>();
    CredentialKeyStore keys(store, std::string(account));
    // An owner with quotes checks escaping in the stored JSON.
    ASSERT_TRUE(keys.store(key_0_to_31_for("m-\"1\"")));
    // The key is written as base64 before the owner, with no spaces.
    EXPECT_EQ(store->secret(service, account), fmt::format(R"({{"key":"{}","owner":"m-\"1\""}})", key_0_to_31));
    EXPECT_EQ(keys.load().value(), key_0_to_31_for("m-\"1\""));

    // After remove, both the raw secret and load report nothing.
    keys.remove();
    EXPECT_EQ(store->secret(service, account), std::nullopt);
    EXPECT_EQ(keys.load().value(), std::nullopt);
}

TEST(CredentialKeyStore, LoadsOnlyAWellFormedRecordOf32Bytes)
{
    struct Case {
        const char* what;
        std::optional<std::string> secret;
        bool loads;
    };
    // Only a 32-byte key in padded standard base64 loads. Short, long, unpadded, URL-safe,
    // duplicated or mistyped records load as no key rather than as an error.
    const Case cases[] = {
        {"object", fmt::format(R"({{"key":"{}","owner":"m-1"}})", key_0_to_31), true},
        {"pair", fmt::format(R"(["{}","m-1"])", key_0_to_31), true},
        {"no entry", std::nullopt, false},
        {"not JSON", "AAEC", false},
        {"31 bytes", R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==","owner":"m-1"})", false},
        {"33 bytes", R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g","owner":"m-1"})", false},
        {"padding missing", R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","owner":"m-1"})", false},
        {"URL-safe alphabet", R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_","owner":"m-1"})", false},
        {"key given twice", fmt::format(R"({{"key":"{0}","key":"{0}","owner":"m-1"}})", key_0_to_31), false},
        {"owner a number", fmt::format(R"({{"key":"{}","owner":1}})", key_0_to_31), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = std::make_shared<testing::FakeCredentialStore>();
        // The "no entry" case leaves the store empty.
        if (c.secret) {
            ASSERT_TRUE(store->set(service, account, *c.secret));
        }
        CredentialKeyStore keys(store, std::string(account));
        const auto want = c.loads ? std::optional<HeldKey>(key_0_to_31_for("m-1")) : std::nullopt;
        EXPECT_EQ(keys.load().value(), want);
    }
}

TEST(CredentialKeyStore, PassesStoreFailuresOnOrIgnoresThem)
{
    auto store = std::make_shared<testing::FakeCredentialStore>();
    CredentialKeyStore keys(store, std::string(account));
    ASSERT_TRUE(keys.store(key_0_to_31_for("m-1")));

    // A store that fails says nothing of the key: not "no key".
    store->get_error = "The name org.freedesktop.secrets was not provided by any .service files";
    // The store's own message is passed through unchanged.
    EXPECT_EQ(keys.load().error().text, *store->get_error);

    store->set_error = "Cannot create an item in a locked collection";
    // A failed write returns the store's error.
    EXPECT_EQ(keys.store(key_0_to_31_for("m-2")).error().text, *store->set_error);

    store->remove_error = "no store";
    // remove tries once, as removes counting 1 shows, ignores the failure, and the old record
    // stays.
    keys.remove();
    EXPECT_EQ(store->removes, 1);
    EXPECT_EQ(store->secret(service, account), fmt::format(R"({{"key":"{}","owner":"m-1"}})", key_0_to_31));
}

TEST(CredentialKeyStore, AStoreThatHasNotAnsweredIsNotKnownNeverNoKey)
{
    auto store = std::make_shared<testing::FakeCredentialStore>();
    CredentialKeyStore keys(store, std::string(account));
    ASSERT_TRUE(keys.store(key_0_to_31_for("m-1")));
    // A locked keyring: whether there is a key is not known.
    store->get_error = "the keyring is locked";
    EXPECT_EQ(keys.load().error().text, *store->get_error);
    // Once the store answers again, the same key loads.
    store->get_error.reset();
    ASSERT_TRUE(keys.load());
    EXPECT_EQ((*keys.load())->owner, "m-1");
}

}  // namespace
}  // namespace zelmar::offline_cache
