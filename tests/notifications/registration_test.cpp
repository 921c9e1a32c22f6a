/*
 * Tests how a notification registration (token, practitioner id, language) is read from and
 * written to JSON, and how it is kept in a credential store entry. Also tests how the
 * notifications status is serialized and how the toast route table is bounded. Parsing is checked
 * through read, which turns either outcome into one comparable string. The stored-entry test sets
 * error fields on a fake store to tell a failed lookup apart from an absent registration.
 */
#include "notifications/registration.h"

#include <gtest/gtest.h>

#include "fakes/fake_credential_store.h"
#include "notifications/notification_routes.h"
#include "notifications/notifications_status.h"
#include "platform/credential_store.h"

namespace zelmar::notifications {
namespace {

// Turns a parse result into one string, "token|id|language" on success or "error: " plus the
// message, so each table case below is a single EXPECT_EQ.
std::string read(std::string_view text)
{
    auto got = parse_registration(text);
    if (!got)
        return "error: " + got.error().text;
    return got->token + "|" + got->practitioner_id + "|" + got->language;
}

TEST(Registration, ReadsAnObjectOrAnArrayOfItsThreeTexts)
{
    struct Case { std::string_view text, want; };
    // An object is accepted with fields in any order and unknown fields ignored, and an array is
    // read in member order. Each rejection is then pinned to its exact message; the last case
    // shows that text after the value fails with a line and column.
    const Case cases[] = {
        {R"({"token":"t","practitionerId":"p","language":"nl"})", "t|p|nl"},
        {R"( {"language":"fr","extra":{"a":[1,2]},"practitionerId":"p","token":"t"} )", "t|p|fr"},
        {R"(["t","p","en"])", "t|p|en"},
        {R"({"token":"t","practitionerId":"p"})", "error: missing field `language`"},
        {R"({"token":"t","practitionerId":"p","language":"nl","token":"u"})", "error: duplicate field `token`"},
        {R"({"token":7,"practitionerId":"p","language":"nl"})",
         "error: invalid type: integer `7`, expected a string"},
        {R"({"token":null,"practitionerId":"p","language":"nl"})", "error: invalid type: null, expected a string"},
        {R"(["t","p"])", "error: invalid length 2, expected struct Registration with 3 elements"},
        {R"(["t","p","nl","x"])", "error: invalid length 4, expected struct Registration with 3 elements"},
        {R"("t")", "error: invalid type: string \"t\", expected struct Registration"},
        {R"({"token":"t","practitionerId":"p","language":"nl"} x)", "error: trailing characters at line 1 column 52"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), want);
    }
}

TEST(Registration, IsWrittenCompactInItsMembersOrderAndReadsBack)
{
    // The texts hold a quote, a backslash, a newline and non-ASCII characters, so escaping on
    // write is covered.
    const Registration registration{"tok\"en\\", "prac\nid", "nl-BE é"};
    const std::string text = write_registration(registration);
    // No spaces, keys in the order token, practitionerId, language, and the é kept unescaped.
    EXPECT_EQ(text, R"({"token":"tok\"en\\","practitionerId":"prac\nid","language":"nl-BE é"})");
    // Reading the written text back must give an equal registration.
    EXPECT_EQ(parse_registration(text), registration);
}

TEST(StoredRegistration, KeepsTheJsonUnderTheApiBaseAccount)
{
    auto store = std::make_shared<testing::FakeCredentialStore>();
    const auto stored = registration_entry(store, "https://api.zelmar.be");
    // The account is the API base, a space and "notifications".
    EXPECT_EQ(stored.account(), "https://api.zelmar.be notifications");
    // A successful lookup whose value is nullopt means the store answered and holds nothing.
    EXPECT_EQ(stored.lookup().value(), std::nullopt);

    ASSERT_TRUE(stored.store({"t", "p", "nl"}));
    // The JSON is kept under platform::credential_service.
    EXPECT_EQ(store->secret(platform::credential_service, "https://api.zelmar.be notifications"),
              R"({"token":"t","practitionerId":"p","language":"nl"})");
    EXPECT_EQ(stored.lookup().value(), (Registration{"t", "p", "nl"}));

    // A text that is no registration reads as none and stays where it is.
    ASSERT_TRUE(store->set(platform::credential_service, stored.account(), R"({"token":"t"})"));
    // A stored text that does not parse reads as nullopt, and size 1 shows lookup leaves it in
    // place.
    EXPECT_EQ(stored.lookup().value(), std::nullopt);
    EXPECT_EQ(store->size(), 1u);

    store->get_error = "the store is locked";
    // With get_error set, lookup fails instead of giving nullopt, so a locked store never looks
    // empty.
    EXPECT_FALSE(stored.lookup()) << "not known, not none";
    store->remove_error = "the store is locked";
    // A failed remove is swallowed: there is no result to check and the entry stays, as size 1
    // shows.
    forget_stored_registration(store, "https://api.zelmar.be");
    EXPECT_EQ(store->size(), 1u);
    store->remove_error.reset();
    forget_stored_registration(store, "https://api.zelmar.be");
    // Once the error is cleared, the same call removes the entry.
    EXPECT_EQ(store->size(), 0u);
    // Nothing left to delete: ignored too.
    stored.forget();
}

TEST(NotificationsStatus, IsWrittenCompactWithNullsForNone)
{
    // The default status is not registered, with nulls for id and language and showNames true.
    EXPECT_EQ(serialize_notifications_status({}),
              R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})");
    // The quote in the id is escaped.
    EXPECT_EQ(serialize_notifications_status({true, "p\"1", "fr", false}),
              R"({"registered":true,"practitionerId":"p\"1","language":"fr","showNames":false})");
}

TEST(NotificationRoutes, AreEmptiedWhenTheyHold200AtTheNextToast)
{
    NotificationRoutes routes;
    // Adding 200 routes fills the table without clearing it.
    for (std::uint32_t id = 1; id <= 200; ++id)
        routes.add(id, "/m/" + std::to_string(id));
    // The 200th still found 199 and was added.
    EXPECT_EQ(routes.size(), 200u);
    EXPECT_EQ(routes.find(1), "/m/1");
    EXPECT_EQ(routes.find(200), "/m/200");

    // The 201st add finds 200 held, empties the table, then adds, so only 201 remains.
    routes.add(201, "/m/201");
    EXPECT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.find(200), std::nullopt);
    EXPECT_EQ(routes.find(201), "/m/201");
    // Looking a route up keeps it, and an id given again takes the new path.
    EXPECT_EQ(routes.find(201), "/m/201");
    routes.add(201, "/other");
    // Re-adding an id replaces its path without growing the table.
    EXPECT_EQ(routes.find(201), "/other");
    EXPECT_EQ(routes.size(), 1u);
}

}  // namespace
}  // namespace zelmar::notifications
