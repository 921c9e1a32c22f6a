#include "platform/bounded_credential_store.h"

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

}  // namespace
}  // namespace zelmar::platform
