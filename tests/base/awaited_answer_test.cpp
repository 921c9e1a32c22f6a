/*
 * Checks AwaitedAnswer through its calls. expect and begin_read make a read due or under way,
 * end_read(true) and settle make the answer known, and end_read(false) leaves it neither. wait_for
 * and wait_until_known block only while a read is due or under way, and they return whether the
 * answer is known.
 */
#include "base/awaited_answer.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace zelmar {
namespace {

using namespace std::chrono_literals;

TEST(AwaitedAnswer, ACallWaitsOnlyWhileAReadIsDueOrUnderWay)
{
    struct Case {
        const char* what;
        void (*before)(AwaitedAnswer&);
        bool waits, known;
    };
    const Case cases[] = {
        {"a read due from the start, never made", [](AwaitedAnswer&) {}, true, false},
        {"a read under way", [](AwaitedAnswer& a) { a.begin_read(); }, true, false},
        {"a read that was not answered", [](AwaitedAnswer& a) { a.begin_read(); a.end_read(false); }, false, false},
        {"a read due again", [](AwaitedAnswer& a) { a.begin_read(); a.end_read(false); a.expect(); }, true, false},
        {"an answered read", [](AwaitedAnswer& a) { a.begin_read(); a.end_read(true); }, false, true},
        {"settled", [](AwaitedAnswer& a) { a.settle(); }, false, true},
        {"settled while a read is under way", [](AwaitedAnswer& a) { a.begin_read(); a.settle(); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AwaitedAnswer answer;
        c.before(answer);
        // A call that must not wait is given a limit it would never live to
        // see; one that waits, a short one that it uses up.
        const auto limit = c.waits ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10min);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(answer.wait_for(limit), c.known);
        // A waiting case must use up its whole 100 ms, so its wait cannot end early.
        if (c.waits)
            EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
        EXPECT_EQ(answer.known(), c.known);
    }
}

TEST(AwaitedAnswer, TheReadsEndEndsTheWait)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        AwaitedAnswer answer;
        answer.begin_read();
        // The read ends 20 ms in, and the jthread joins at the end of each round.
        std::jthread read([&] {
            std::this_thread::sleep_for(20ms);
            answer.end_read(answered);
        });
        // The wait returns end_read's outcome, long before its five minutes.
        EXPECT_EQ(answer.wait_for(std::chrono::minutes(5)), answered);
    }
    // Known for good: a later read that fails changes nothing.
    AwaitedAnswer answer;
    answer.settle();
    answer.begin_read();
    answer.end_read(false);
    EXPECT_TRUE(answer.known());
}

TEST(AwaitedAnswer, TheWaitUntilKnownEndsWithTheAnswerOrTheStop)
{
    AwaitedAnswer answer;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // No read ever comes, so only the stop, 20 ms in, ends this wait, with false.
    EXPECT_FALSE(answer.wait_until_known(stop.get_token()));
    std::jthread reader([&] {
        std::this_thread::sleep_for(20ms);
        answer.begin_read();
        answer.end_read(true);
    });
    // An empty token can never be stopped, so only the read's answer can end this wait.
    EXPECT_TRUE(answer.wait_until_known({}));
}

}  // namespace
}  // namespace zelmar
