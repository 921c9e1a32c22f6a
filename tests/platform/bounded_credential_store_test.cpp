#include "platform/bounded_credential_store.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/hanging_credential_store.h"
#include "platform/memory_credential_store.h"

namespace zelmar::platform {
namespace {

using testing::HangingStore;

TEST(BoundedCredentialStore, AnswersAsTheStoreDoesWithinTheLimit)
{
    auto bounded = make_bounded_credential_store(std::make_shared<MemoryCredentialStore>(), std::chrono::seconds(10));
    EXPECT_EQ(bounded->get("s", "a").value(), std::nullopt);
    ASSERT_TRUE(bounded->set("s", "a", "secret"));
    EXPECT_EQ(bounded->get("s", "a").value(), "secret");
    ASSERT_TRUE(bounded->remove("s", "a"));
    EXPECT_EQ(bounded->get("s", "a").value(), std::nullopt);
}

TEST(BoundedCredentialStore, ACallPastTheLimitFailsAndTheStoreOutlivesIt)
{
    auto hanging = std::make_shared<HangingStore>();
    auto bounded = make_bounded_credential_store(hanging, std::chrono::milliseconds(50));
    struct Case {
        const char* name;
        Status (*call)(CredentialStore&);
    };
    const Case cases[] = {
        {"get", [](CredentialStore& s) -> Status {
             auto got = s.get("s", "a");
             return got ? ok() : Status(std::unexpected(got.error()));
         }},
        {"set", [](CredentialStore& s) { return s.set("s", "a", "x"); }},
        {"remove", [](CredentialStore& s) { return s.remove("s", "a"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.call(*bounded);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, "the credential store did not answer within 1 s");
    }
    // The calls still pending finish once the store answers, after their
    // callers and the wrapper have gone.
    bounded.reset();
    std::weak_ptr<HangingStore> gone = hanging;
    hanging->open();
    hanging.reset();
    for (int i = 0; i < 1000 && !gone.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone.expired());
}

TEST(BoundedCredentialStore, OneLookupPerAccountWaitsForTheStoreAndItsLateAnswerIsTold)
{
    auto hanging = std::make_shared<HangingStore>();
    hanging->put("s", "a", "secret");
    std::atomic<int> told = 0;
    auto bounded = make_bounded_credential_store(hanging, std::chrono::milliseconds(20), [&] { ++told; });
    // Asked again and again while the store waits: one lookup for the
    // account, and one for another account beside it.
    for (int i = 0; i < 5; ++i) {
        auto got = bounded->get("s", "a");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "the credential store did not answer within 1 s");
    }
    ASSERT_FALSE(bounded->get("s", "b"));
    EXPECT_EQ(hanging->gets, 2);
    EXPECT_EQ(told, 0);

    // The store answers: the lookups that were given up on tell it once
    // each, and the next lookups ask anew and have the answer.
    hanging->open();
    for (int i = 0; i < 1000 && told < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(told, 2);
    EXPECT_EQ(bounded->get("s", "a").value(), "secret");
    EXPECT_EQ(bounded->get("s", "b").value(), std::nullopt);
    EXPECT_EQ(hanging->gets, 4);
    EXPECT_EQ(told, 2);
}

TEST(BoundedCredentialStore, AFailureAfterTheLimitIsNotTakenForAnAnswer)
{
    auto failing = std::make_shared<HangingStore>();
    failing->fail_with("the Secret Service left the bus");
    std::atomic<int> told = 0;
    auto bounded = make_bounded_credential_store(failing, std::chrono::milliseconds(20), [&] { ++told; });
    ASSERT_FALSE(bounded->get("s", "a"));
    failing->open();
    // The lookup has ended once the next one is asked anew.
    for (int i = 0; i < 1000 && failing->gets < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)bounded->get("s", "a");
    }
    EXPECT_EQ(bounded->get("s", "a").error().text, "the Secret Service left the bus");
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace zelmar::platform
