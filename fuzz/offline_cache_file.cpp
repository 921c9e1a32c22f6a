// The offline cache's file opener and its key record. The first byte picks
// what the rest is: 0 the file itself (a forgery), 1 a plaintext sealed with
// the member's key, 2 a plaintext sealed for another member, 3 the key record
// in the credential store (beside a good file). Forged, foreign and damaged
// files are refused; a sealed plaintext is answered exactly when it is one
// JSON value, and then as it is.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json_record.h"
#include "fuzz_check.h"
#include "offline_cache/cache_file.h"
#include "offline_cache/key_store.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"

using namespace zelmar;
using namespace zelmar::offline_cache;
using fuzz::require;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view api_base = "https://api.zelmar.be";

HeldKey member_key()
{
    std::array<std::uint8_t, key_size> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return HeldKey("m-1", bytes);
}

// One folder for the whole run, removed at exit.
const fs::path& folder()
{
    static const fs::path made = [] {
        std::string name = (fs::temp_directory_path() / "zelmar-fuzz-XXXXXX").string();
        require(::mkdtemp(name.data()) != nullptr, "a temporary folder can be made");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(folder(), ignored);
        });
        return fs::path(name);
    }();
    return made;
}

void put_file(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out), "the cache file can be written");
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An independent word on whether a text is JSON: the reader that builds
// values, where its own limits (depth, names given twice, numbers beyond a
// double, all of which JSON itself allows) let it judge.
bool reads_as_json_or_too_deep(std::string_view text)
{
    const auto value = json::parse_value(text);
    if (value)
        return true;
    const std::string& why = value.error().text;
    return why.starts_with("recursion limit exceeded") || why.starts_with("duplicate field") ||
           why.starts_with("number out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int mode = data[0] % 4;
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);

    const HeldKey key = member_key();
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    const std::string account = cache_key_account(api_base);
    const fs::path file = cache_file_path(folder(), api_base);

    switch (mode) {
    case 0: put_file(file, rest); break;
    case 1: put_file(file, as_text(seal(key, rest).value())); break;
    case 2: put_file(file, as_text(seal(HeldKey("m-2", key.key), rest).value())); break;
    case 3: put_file(file, as_text(seal(key, R"({"user":{"id":"m-1"}})").value())); break;
    }
    require(static_cast<bool>(store->set(platform::credential_service, account, mode == 3 ? rest : write_stored(key))),
            "the key record can be stored");

    const auto cache = OfflineCache::create(api_base, folder(), store);
    cache->load_key();
    const auto answer = cache->read();
    switch (mode) {
    case 0:
    case 2: require(!answer, "a forged or foreign file is refused"); break;
    case 1:
        require(answer.has_value() == json::check_value(rest).has_value(),
                "a sealed plaintext is answered exactly when it is one JSON value");
        require(!answer || *answer == rest, "the answer is the plaintext as it was sealed");
        require(!answer || reads_as_json_or_too_deep(*answer), "an answer is JSON");
        break;
    case 3: {
        const auto loaded = CredentialKeyStore(store, account).load().value_or(std::nullopt);
        require(answer.has_value() == (loaded && *loaded == key), "a file opens only with its own key record");
        if (loaded) {
            // A record that loads is written back in its one canonical form.
            const auto stored = parse_stored(write_stored(*loaded));
            require(stored && stored->owner == loaded->owner, "a loaded key record writes back");
        }
        break;
    }
    }
    return 0;
}
