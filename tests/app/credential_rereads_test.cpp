#include "app/credential_rereads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"

namespace zelmar::app {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<Clock::Duration>;

// A read that the store answers at its `answers`-th attempt.
CredentialRereads::Read answered_at(int answers, std::atomic<int>& attempts)
{
    return [answers, &attempts] { return ++attempts >= answers; };
}

TEST(CredentialRereads, ReadsAgainOnABackOffUntilEachIsKnown)
{
    struct Case {
        int first_answers, second_answers;
        Sleeps want;
    };
    const Case cases[] = {
        {1, 1, {}},
        {3, 1, {2s, 4s}},
        // The wait stops growing at a minute.
        {9, 2, {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.size());
        testing::ManualClock clock(true);
        auto rereads = std::make_shared<CredentialRereads>(clock);
        std::atomic<int> first = 0, second = 0;
        rereads->run({answered_at(c.first_answers, first), answered_at(c.second_answers, second)});
        EXPECT_EQ(clock.sleeps(), c.want);
        // A read that is known is not made again.
        EXPECT_EQ(first, c.first_answers);
        EXPECT_EQ(second, c.second_answers);
    }
}

TEST(CredentialRereads, AStoreThatMayAnswerNowIsAskedAtOnceAndTheWaitStartsOver)
{
    testing::ManualClock clock;
    auto rereads = std::make_shared<CredentialRereads>(clock);
    std::atomic<int> attempts = 0;
    std::atomic<bool> answers = false;
    std::jthread reads([&](std::stop_token stop) {
        rereads->run({[&] {
                         ++attempts;
                         return answers.load();
                     }},
                     stop);
    });
    // Two waits, the second twice the first; then the store comes.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(2s);
    ASSERT_TRUE(clock.wait_for_sleeps(2));
    EXPECT_EQ(attempts, 2);
    rereads->wake();
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(clock.sleeps(), (Sleeps{2s, 4s, 2s}));
    // The store answers: the reads end at the next wake.
    answers = true;
    rereads->wake();
    reads.join();
    EXPECT_EQ(attempts, 4);
}

TEST(CredentialRereads, EachReadHasAThreadOfItsOwnAndAWakeDuringAReadIsNotLost)
{
    testing::ManualClock clock;
    auto rereads = std::make_shared<CredentialRereads>(clock);
    // The first read waits for the store (an unlock prompt) until the test
    // lets it go; the second is answered at once all the same.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int first_attempts = 0;
    std::atomic<bool> second_done = false;
    ASSERT_TRUE(rereads->start({
        [&] {
            std::unique_lock lock(mutex);
            ++first_attempts;
            changed.notify_all();
            if (first_attempts > 1)
                return true;
            changed.wait(lock, [&] { return released; });
            return false;
        },
        [&] {
            second_done = true;
            return true;
        },
    }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return first_attempts == 1; }));
    }
    for (int i = 0; i < 2000 && !second_done; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(second_done);
    // The store may answer now, while the first read still waits: it is made
    // again as soon as it ends, with no back-off in between.
    rereads->wake();
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return first_attempts == 2; }));
    EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace zelmar::app
