#pragma once

// What came of one card read once it was posted to the service, or not.

#include <string>

namespace zelmar::workstation {

struct ReadOutcome {
    // In this order.
    enum class Kind {
        Recorded,        // the service recorded the read
        AlreadyRead,     // the card was read today already
        NoSessionToday,  // the service answered 404 to the read
        Refused,         // a final status; `code` says why
        ChipUnreadable,  // the chip was not readable (reported or not)
        NotEid,          // the card is not a Belgian eID
        Interrupted,     // the card was removed or reset during the read
        Unreachable,     // no answer, or 408, 429, 500-599 to the last try
        NotPaired,       // a good read, but no token is stored
        Revoked,         // the service answered 401
    };

    Kind kind = Kind::Interrupted;
    // With Refused: the service's detail, or "HTTP {status}".
    std::string code;

    static ReadOutcome of(Kind kind) { return ReadOutcome{kind, {}}; }
    static ReadOutcome refused(std::string code) { return ReadOutcome{Kind::Refused, std::move(code)}; }

    bool operator==(const ReadOutcome&) const = default;
};

}  // namespace zelmar::workstation
