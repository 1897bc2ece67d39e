// Feeds GetKeyValue random value types, lengths, bytes and statuses, and also
// services that misbehave (claim more bytes than the buffer holds, return a
// status of success with a length that was never written). Built with the
// address and undefined-behaviour sanitizers: a read past the buffer or a
// crash stops the run. Each result is checked against the reading rules.
//
//   fuzz_keyvalue [iterations] [seed]

#include "dialogs/sysinfolauncher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using namespace vireon;

namespace {

class RandomServices final : public platform::SystemServices {
public:
    // What the next query does.
    long openStatus = 0;
    long queryStatus = 0;
    std::uint32_t type = 0;
    std::string bytes;
    std::uint32_t claimedLength = 0;  // the length reported back
    bool honest = true;               // copies at most the buffer size

    int opens = 0, closes = 0, badCloses = 0;

    long regOpenKey(std::uint32_t, const std::string&, std::uint32_t, std::uint32_t, platform::RegKey* key) override
    {
        if (openStatus != 0) return openStatus;
        ++opens;
        *key = 0x5a5a;
        return 0;
    }

    long regQueryValue(platform::RegKey, const std::string&, std::uint32_t* t, unsigned char* data,
                       std::uint32_t* length) override
    {
        if (*length != kKeyValueBufferSize) std::abort();
        *t = type;
        const std::size_t n = std::min<std::size_t>(bytes.size(), *length);
        // The buffer must come zero-filled.
        for (std::size_t i = 0; i < *length; ++i)
            if (data[i] != 0) std::abort();
        std::memcpy(data, bytes.data(), n);
        *length = claimedLength;
        return queryStatus;
    }

    long regCloseKey(platform::RegKey key) override
    {
        ++closes;
        if (key != 0x5a5a) ++badCloses;
        return 0;
    }

    bool fileExists(const std::string&) override { return false; }
    bool startProgram(const std::string&) override { return false; }
};

std::string expectedDword(const std::string& kept)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s = "&h";
    for (std::size_t i = kept.size(); i > 0; --i) {
        const unsigned char b = static_cast<unsigned char>(kept[i - 1]);
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

[[noreturn]] void fail(unsigned long long seed, long iteration, const char* what)
{
    std::fprintf(stderr, "fuzz_keyvalue: seed %llu iteration %ld: %s\n", seed, iteration, what);
    std::exit(1);
}

}  // namespace

// The reader's convenience overload needs a platform; here there is none.
platform::SystemServices& platform::systemServices() { std::abort(); }

int main(int argc, char** argv)
{
    const long iterations = argc > 1 ? std::atol(argv[1]) : 100000;
    const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    std::printf("fuzz_keyvalue: %ld iterations, seed %llu\n", iterations, seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return std::uint64_t(rng() % n); };

    for (long it = 0; it < iterations; ++it) {
        RandomServices s;
        const std::uint32_t types[] = {0, 1, 2, 3, 4, 5, 7, 11, 0xFFFFFFFFu, std::uint32_t(rng())};
        s.type = types[pick(std::size(types))];
        // Lengths around the interesting edges more often than elsewhere.
        const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 8, 1023, 1024, 1025, 4096, std::size_t(pick(2048))};
        s.bytes.resize(lengths[pick(std::size(lengths))]);
        for (auto& c : s.bytes) c = pick(4) == 0 ? '\0' : char(rng());
        const long statuses[] = {0, 0, 0, 0, 2, 5, 6, 234};
        s.openStatus = pick(8) == 0 ? statuses[pick(std::size(statuses))] : 0;
        const bool fits = s.bytes.size() <= kKeyValueBufferSize;
        s.queryStatus = fits ? (pick(8) == 0 ? statuses[pick(std::size(statuses))] : 0) : 234;
        s.claimedLength = std::uint32_t(s.bytes.size());
        s.honest = pick(10) != 0;
        if (!s.honest) {
            // A broken service: says success and claims any length.
            s.queryStatus = 0;
            const std::uint32_t claims[] = {1025, 2048, 0xFFFFFFFFu, std::uint32_t(rng())};
            s.claimedLength = claims[pick(std::size(claims))];
        }

        const std::string before = "before";
        std::string text = before;
        const bool result = GetKeyValue(s, platform::kHKeyLocalMachine, "Key", "Value", text);

        if (s.opens != s.closes || s.badCloses != 0) fail(seed, it, "a key left open or a wrong key closed");
        const bool shouldRead = s.openStatus == 0 && s.queryStatus == 0 && s.claimedLength <= kKeyValueBufferSize;
        if (result != shouldRead) fail(seed, it, "wrong result");
        if (!result) {
            if (!text.empty()) fail(seed, it, "text not emptied after a failure");
            continue;
        }
        std::string kept = s.bytes.substr(0, s.claimedLength);
        if (!kept.empty() && kept.back() == '\0') kept.pop_back();
        const std::string expected = s.type == 1 ? kept : s.type == 4 ? expectedDword(kept) : before;
        if (text != expected) fail(seed, it, "wrong text");
    }
    std::printf("fuzz_keyvalue: no fault\n");
    return 0;
}
