#include "offline_cache/offline_cache.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "offline_cache/cache_file.h"
#include "platform/credential_store.h"

namespace zelmar::offline_cache {
namespace {

constexpr std::string_view log_target = "zelmar_desktop::offline_cache";

// What a write reads of the value on its way through the text: the id of
// the member whose data it is and the lengths of the lists it logs.
struct Summary {
    std::optional<std::string> user_id;  // "/user/id" when it is a JSON string
    std::size_t appointments = 0;
    std::size_t blocks = 0;
    std::size_t contacts = 0;
};

// The elements of the array that comes next (0 for another value), each
// checked on the way.
Result<std::size_t> array_length(json::Reader& reader)
{
    const bool array = TRY(reader.peek()) == json::Kind::Array;
    const std::size_t elements = TRY(reader.skip_counting());
    return array ? elements : 0;
}

// The "id" text of the object that comes next, when it has one.
Result<std::optional<std::string>> member_id(json::Reader& reader)
{
    std::optional<std::string> id;
    if (TRY(reader.peek()) != json::Kind::Object) {
        TRY_STATUS(reader.skip_value());
        return id;
    }
    TRY_STATUS(reader.begin_object("a map"));
    while (auto key = TRY(reader.next_key())) {
        const bool is_id = *key == "id";
        if (is_id && TRY(reader.peek()) == json::Kind::String) {
            id = TRY(reader.read_string());
            continue;
        }
        if (is_id)
            id.reset();
        TRY_STATUS(reader.skip_value());
    }
    return id;
}

// Checks the whole text as one JSON value by the strict reader's rules, at
// any depth (a page's value may nest deeper than records do), and reads the
// summary on the way: one pass, no tree. A member given twice counts as the
// page that reads the value back sees it: the last one.
Result<Summary> read_summary(json::Reader& reader)
{
    Summary summary;
    if (TRY(reader.peek()) != json::Kind::Object) {
        TRY_STATUS(reader.skip_value());
    } else {
        TRY_STATUS(reader.begin_object("a map"));
        while (auto key = TRY(reader.next_key())) {
            if (*key == "user")
                summary.user_id = TRY(member_id(reader));
            else if (*key == "appointments")
                summary.appointments = TRY(array_length(reader));
            else if (*key == "blocks")
                summary.blocks = TRY(array_length(reader));
            else if (*key == "contacts")
                summary.contacts = TRY(array_length(reader));
            else
                TRY_STATUS(reader.skip_value());
        }
    }
    TRY_STATUS(reader.finish());
    return summary;
}

// The tag at the end of sealed bytes, which names them: no two seals share
// one.
std::optional<Tag> tag_of(std::string_view sealed)
{
    if (sealed.size() < sealed_overhead)
        return std::nullopt;
    Tag tag;
    std::memcpy(tag.data(), sealed.data() + sealed.size() - tag_size, tag_size);
    return tag;
}

Error report_write_failure(Error error)
{
    log::info(log_target, "offline cache not written: {}", error.text);
    return error;
}

// Removes a file of the cache; one that is not there is no failure.
void remove_file(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::info(log_target, "offline cache file not removed: {}", std::generic_category().message(errno));
}

}  // namespace

std::shared_ptr<OfflineCache> OfflineCache::create(std::string_view api_base,
                                                   const std::filesystem::path& product_folder,
                                                   std::unique_ptr<KeyStore> keys, RandomSource random,
                                                   std::chrono::milliseconds answer_wait)
{
    return std::shared_ptr<OfflineCache>(new OfflineCache(cache_file_path(product_folder, api_base), std::move(keys),
                                                          std::move(random), answer_wait));
}

std::shared_ptr<OfflineCache> OfflineCache::create(std::string_view api_base,
                                                   const std::filesystem::path& product_folder,
                                                   std::shared_ptr<platform::CredentialStore> store,
                                                   std::chrono::milliseconds answer_wait)
{
    return create(api_base, product_folder,
                  std::make_unique<CredentialKeyStore>(std::move(store), cache_key_account(api_base)), system_random,
                  answer_wait);
}

OfflineCache::OfflineCache(std::filesystem::path path, std::unique_ptr<KeyStore> keys, RandomSource random,
                           std::chrono::milliseconds answer_wait)
    : m_path(std::move(path)), m_keys(std::move(keys)), m_random(std::move(random)), m_answer_wait(answer_wait)
{
}

std::optional<std::string> OfflineCache::read()
{
    // The start page reads the cache as soon as it finds the site out of
    // reach, which can be before the key's first read has its answer.
    m_key_answer.wait_for(m_answer_wait);
    std::lock_guard lock(m_mutex);
    if (!m_state.held)
        return std::nullopt;
    auto file = read_whole_file(m_path);
    if (!file)
        return std::nullopt;

    // Opened where it was read: a cache of megabytes is not copied. A file
    // this process sealed holds text it checked when it wrote it (the tag
    // proves the file is that one); any other is checked here, once.
    const std::size_t size = file->size();
    const auto tag = tag_of(*file);
    if (open_in_place(*m_state.held, *file) &&
        ((tag && tag == m_state.checked) || (!file->empty() && json::check_value(*file)))) {
        m_state.checked = tag;
        log::info(log_target, "offline cache read: {} bytes", size);
        return std::move(*file);
    }
    log::info(log_target, "offline cache unreadable, ignored: {} bytes", size);
    return std::nullopt;
}

void OfflineCache::member_signed_in(std::optional<std::string> member)
{
    std::lock_guard lock(m_mutex);
    m_state.member = std::move(member);
    if (!m_state.member) {
        // Whoever's cache it is, nobody is signed in now: it goes, with or
        // without its key. The key record's removal needs no answer of the
        // store either, and once it is noted no read can bring the key back.
        m_state.member_rule_waits = false;
        m_key_answer.settle();
        apply_member_rule();
        return;
    }
    if (!m_key_answer.known()) {
        // Whose cache it is cannot be told yet: wiping now could lose the
        // member's own. A sign-in is the user's own request: the store may
        // ask to be unlocked for the key.
        m_state.member_rule_waits = true;
        m_key_answer.expect();
        m_keys->user_asked();
        log::info(log_target, "offline cache kept until its key is read");
        return;
    }
    apply_member_rule();
}

void OfflineCache::apply_member_rule()
{
    const auto& member = m_state.member;
    if (!member || !m_state.held || m_state.held->owner != *member) {
        wipe();
        log::info(log_target, "offline cache wiped");
    } else {
        log::info(log_target, "offline cache kept for the member signing in");
    }
}

bool OfflineCache::load_key()
{
    if (m_key_answer.known())
        return true;
    m_key_answer.begin_read();
    // Outside the lock: the pages' calls meanwhile need not wait for the store.
    auto loaded = m_keys->load();
    const bool first = !m_loaded_before.exchange(true);
    std::lock_guard lock(m_mutex);
    if (!loaded) {
        m_key_answer.end_read(false);
        if (first) {
            log::info(log_target, "offline cache key not read: {}", loaded.error().text);
            log::info(log_target, "offline cache present: false");
        }
        return false;
    }
    // A sign-out meanwhile settled it: the key it removed stays gone.
    const bool taken = !m_key_answer.known();
    if (taken)
        m_state.held = std::move(*loaded);
    m_key_answer.end_read(true);
    std::error_code ignored;
    const bool present = m_state.held && std::filesystem::exists(m_path, ignored);
    if (first)
        log::info(log_target, "offline cache present: {}", present);
    else if (taken)
        log::info(log_target, "offline cache key read, cache present: {}", present);
    if (taken && m_state.member_rule_waits) {
        m_state.member_rule_waits = false;
        apply_member_rule();
    }
    return true;
}

Status OfflineCache::write(const nlohmann::json& value)
{
    return write_text(json::write(value));
}

Status OfflineCache::write_text(std::string_view text)
{
    m_key_answer.wait_for(m_answer_wait);
    std::lock_guard lock(m_mutex);
    if (!m_key_answer.known())
        return fail(std::string(platform::not_answered_yet_text));
    if (!m_state.member)
        return fail("no member signed in");
    const std::string& member = *m_state.member;

    // The text is sealed as it came, without white space between tokens,
    // where it is then sealed in place after room for the nonce. With the
    // member's key at hand and a text that fits, it is sealed as it is on a
    // thread of its own while it is checked here, and used only when the
    // check finds it right and compact: nothing reaches the disk before.
    // The buffer of the last write, whose room is kept (it holds sealed
    // bytes only): megabytes of fresh memory cost more to touch than to fill.
    std::string& sealed = m_sealing;
    sealed.clear();
    std::optional<Status> sealed_early;
    std::jthread sealer;
    if (m_state.held && m_state.held->owner == member && text.size() <= max_cache_text) {
        try {
            sealer = std::jthread([&] {
                sealed.reserve(nonce_size + text.size() + tag_size);
                sealed.assign(nonce_size, '\0');
                sealed.append(text);
                sealed_early = seal_in_place(*m_state.held, sealed, m_random);
            });
        } catch (const std::system_error&) {
            // No thread to spare: the text is sealed below, after its check.
        }
    }
    json::Reader reader(text, std::numeric_limits<std::size_t>::max());
    const auto summary = read_summary(reader);
    if (sealer.joinable())
        sealer.join();
    if (!summary)
        return fail(fmt::format("not a JSON value: {}", summary.error().text));
    if (summary->user_id != member)
        return fail("not the member signed in");

    if (sealed_early && !reader.met_white_space()) {
        TRY_STATUS(*sealed_early);
    } else {
        sealed.assign(nonce_size, '\0');
        if (reader.met_white_space())
            json::append_compact(sealed, text);
        else
            sealed.append(text);
        const std::size_t text_size = sealed.size() - nonce_size;
        if (text_size > max_cache_text) {
            log::info(log_target, "offline cache refused: {} bytes", text_size);
            return fail("too large");
        }
        if (!m_state.held || m_state.held->owner != member) {
            // Another member's cache never outlives a key change.
            if (m_state.held)
                wipe();
            HeldKey key = TRY(new_cache_key(member, m_random));
            TRY_STATUS(m_keys->store(key));
            m_state.held = std::move(key);
        }
        sealed.reserve(sealed.size() + tag_size);
        TRY_STATUS(seal_in_place(*m_state.held, sealed, m_random));
    }

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
    if (auto written = write_atomically(m_path, bytes); !written)
        return std::unexpected(report_write_failure(std::move(written).error()));
    m_state.checked = tag_of(sealed);

    log::info(log_target, "offline cache saved: {} appointment(s), {} block(s), {} contact(s), {} bytes",
              summary->appointments, summary->blocks, summary->contacts, sealed.size());
    return ok();
}

void OfflineCache::wipe()
{
    remove_file(m_path);
    remove_file(temp_path(m_path));
    m_keys->remove();
    m_state.held.reset();
    m_state.checked.reset();
}

}  // namespace zelmar::offline_cache
