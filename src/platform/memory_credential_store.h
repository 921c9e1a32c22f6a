#pragma once

// A credential store that lives in memory only, for tests and for running
// without a Secret Service. Safe to use from several threads at once.
//
// It keeps one secret an entry, with the mark of the write that made it, and
// honours the marks as the Secret Service store does: get_newer answers only
// a secret written after the mark, remove_older takes only an older one, and
// of two marked writes the one asked for later (the greater mark) stays,
// whichever lands first. A plain set() takes a mark of its own, above the
// entry's current one and no lower than the wall clock in microseconds.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace zelmar::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Status set(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;
    Result<std::optional<std::string>> get_newer(std::string_view service, std::string_view account,
                                                 WriteMark after) override;
    Status set_marked(std::string_view service, std::string_view account, std::string_view secret,
                      WriteMark mark) override;
    Status remove_older(std::string_view service, std::string_view account, WriteMark before) override;

    // The number of entries held.
    std::size_t size() const;

    // The mark of the entry's secret; none when there is no such entry.
    std::optional<WriteMark> mark(std::string_view service, std::string_view account) const;

private:
    struct Marked {
        std::string secret;
        WriteMark mark = unmarked_write;
    };

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Marked> m_entries;
};

}  // namespace zelmar::platform
