// What the offline cache costs beyond its cipher and its disk: a write of a
// page's JSON text of nearly 4 MiB (appointments, blocks, contacts) then a
// read, as the page commands do them, against its floor: sealing and opening
// the same text with AES-256-GCM and the flushed write of the file alone,
// which no cache can go without. The goal is at most 1.3 times the floor.
//
// Usage: offline_cache_bench [folder]   (default: a fresh folder under $TMPDIR
// or /tmp; the cache's writes are flushed to the disk, so the folder's disk
// counts)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "offline_cache/cache_file.h"
#include "offline_cache/offline_cache.h"
#include "platform/memory_credential_store.h"

namespace {

using namespace zelmar;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 15;

// A member's working data: mostly appointments, some blocks and contacts.
nlohmann::json working_data(std::size_t target_length)
{
    nlohmann::json value = {{"user", {{"id", "3f1c2a9e-member"}, {"name", "Dr. An Peeters"}}},
                            {"appointments", nlohmann::json::array()},
                            {"blocks", nlohmann::json::array()},
                            {"contacts", nlohmann::json::array()}};
    for (std::size_t i = 0;; ++i) {
        value["appointments"].push_back({{"id", i},
                                         {"start", "2024-05-01T09:00:00+02:00"},
                                         {"end", "2024-05-01T09:30:00+02:00"},
                                         {"patient", {{"name", "Jan Janssens"}, {"phone", "+32 470 12 34 56"}}},
                                         {"note", "Controle na behandeling, graag om 9u"},
                                         {"price", 42.5},
                                         {"paid", i % 3 == 0}});
        if (i % 10 == 0)
            value["blocks"].push_back({{"from", "12:00"}, {"to", "13:00"}, {"reason", "lunch"}});
        if (i % 4 == 0)
            value["contacts"].push_back({{"name", "Marie Dubois"}, {"email", "marie@example.be"}, {"id", i}});
        if (i % 500 == 0 && json::write(value).size() > target_length)
            break;
    }
    // Trim to stay under the limit.
    while (json::write(value).size() > offline_cache::max_cache_text)
        value["appointments"].erase(value["appointments"].size() - 1);
    return value;
}

double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <class Work>
double time_ms(Work&& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    std::filesystem::path folder;
    std::filesystem::path made;
    if (argc > 1) {
        folder = argv[1];
    } else {
        std::string name = (std::filesystem::temp_directory_path() / "zelmar-bench-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            return 1;
        folder = made = name;
    }

    const nlohmann::json value = working_data(offline_cache::max_cache_text - 64 * 1024);
    const std::string text = json::write(value);
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    auto cache = offline_cache::OfflineCache::create("https://api.zelmar.be", folder, store);
    cache->load_key();
    cache->member_signed_in("3f1c2a9e-member");
    if (!cache->write_text(text)) {
        std::fprintf(stderr, "the first write failed\n");
        return 1;
    }
    const offline_cache::HeldKey key = offline_cache::new_cache_key("3f1c2a9e-member").value();

    std::vector<double> cache_round, cipher_round, writes, reads, json_writes, json_checks, file_writes;
    for (int round = 0; round < rounds; ++round) {
        bool fine = true;
        writes.push_back(time_ms([&] { fine = fine && cache->write_text(text).has_value(); }));
        reads.push_back(time_ms([&] { fine = fine && cache->read().has_value(); }));
        cache_round.push_back(writes.back() + reads.back());

        cipher_round.push_back(time_ms([&] {
            const auto sealed = offline_cache::seal(key, text).value();
            fine = fine && offline_cache::open_sealed(key, sealed).has_value();
        }));
        json_writes.push_back(time_ms([&] { fine = fine && !json::write(value).empty(); }));
        json_checks.push_back(time_ms([&] {
            json::Reader reader(text);
            fine = fine && reader.skip_value() && reader.finish();
        }));
        file_writes.push_back(time_ms([&] {
            fine = fine && offline_cache::write_atomically(folder / "bench.bin",
                                                           {reinterpret_cast<const std::uint8_t*>(text.data()),
                                                            text.size()})
                               .has_value();
        }));
        if (!fine) {
            std::fprintf(stderr, "a round failed\n");
            return 1;
        }
    }

    const double cache_ms = median_ms(cache_round);
    const double cipher_ms = median_ms(cipher_round);
    // Seal, open and the flushed write of each round, so that a slow disk
    // moment counts on both sides.
    std::vector<double> floor_round(rounds);
    for (int round = 0; round < rounds; ++round)
        floor_round[round] = cipher_round[round] + file_writes[round];
    const double floor_ms = median_ms(floor_round);
    fmt::print("offline cache of {} bytes of JSON ({} rounds, medians), in {}\n", text.size(), rounds,
               folder.string());
    fmt::print("  write then read:   {:8.2f} ms  (write {:.2f}, read {:.2f})\n", cache_ms, median_ms(writes),
               median_ms(reads));
    fmt::print("  seal then open:    {:8.2f} ms, flushed file write {:.2f} ms\n", cipher_ms, median_ms(file_writes));
    fmt::print("  floor:             {:8.2f} ms  ({:.2f}x seal then open)\n", floor_ms, floor_ms / cipher_ms);
    fmt::print("  ratio:             {:8.2f}x the floor  (goal: at most 1.3x)\n", cache_ms / floor_ms);
    fmt::print("  parts:             JSON writing of the tree {:.2f} ms (not on this path), JSON check {:.2f} ms\n",
               median_ms(json_writes), median_ms(json_checks));

    cache->member_signed_in(std::nullopt);
    std::filesystem::remove(folder / "bench.bin");
    if (!made.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    }
    return 0;
}
