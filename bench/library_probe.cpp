// What the transfer's hash and cipher cost alone on this machine: BLAKE3 and AES-256-GCM (seal
// and open, one context reused with a new nonce per buffer, as the engine does) over buffers of
// the sizes a transfer hands them, each on one thread, timed by that thread's CPU time and by the
// clock. transfer_bench prints these beside the stages of a transfer, so that the gap between a
// stage and its library shows.
//
//   library_probe [MiB per measurement (512)]
//
// One line per measurement: "<what> <buffer bytes> <MiB/s by CPU time> <MiB/s by the clock>".
// Run on demand; not a test.
#include <blake3.h>
#include <openssl/evp.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kTag = 16;

double seconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `once` over `total` bytes in buffers of `size` (after one round to warm up) and prints it.
void measure(const char *what, std::size_t size, std::uint64_t total, const std::function<void()> &once)
{
    once();
    const std::uint64_t rounds = std::max<std::uint64_t>(1, total / size);
    const double cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
    const double wallStart = seconds(CLOCK_MONOTONIC);
    for (std::uint64_t i = 0; i < rounds; ++i)
        once();
    const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    const double wall = seconds(CLOCK_MONOTONIC) - wallStart;
    const double mib = static_cast<double>(rounds * size) / kMiB;
    std::printf("%s %zu %.0f %.0f\n", what, size, mib / std::max(cpu, 1e-9), mib / std::max(wall, 1e-9));
    std::fflush(stdout);
}

void nonceFor(std::uint64_t counter, std::uint8_t nonce[12])
{
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

bool check(int ok, const char *what)
{
    if (ok != 1) {
        std::fprintf(stderr, "library_probe: %s failed\n", what);
        std::exit(1);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::uint64_t total = static_cast<std::uint64_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) << 20;
    if (total == 0) {
        std::fprintf(stderr, "usage: library_probe [MiB per measurement]\n");
        return 2;
    }
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *open = EVP_CIPHER_CTX_new();
    check(seal && open, "making a cipher context");
    check(EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, key, nullptr), "setting up the seal");
    check(EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, key, nullptr), "setting up the open");

    for (const std::size_t size : {std::size_t(64) << 10, std::size_t(256) << 10, std::size_t(1) << 20,
                                   std::size_t(4) << 20}) {
        std::vector<std::uint8_t> plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        std::vector<std::uint8_t> frame(4 + size + kTag);
        std::uint64_t sealCounter = 0;

        measure("blake3", size, total, [&] {
            blake3_hasher hasher;
            blake3_hasher_init(&hasher);
            blake3_hasher_update(&hasher, plain.data(), size);
            std::uint8_t out[BLAKE3_OUT_LEN];
            blake3_hasher_finalize(&hasher, out, sizeof out);
        });
        // Sealed into one frame buffer that is then opened in place, as the engine's frames are.
        const auto sealOnce = [&](std::uint64_t counter) {
            std::uint8_t nonce[12];
            nonceFor(counter, nonce);
            const auto length = static_cast<std::uint32_t>(size + kTag);
            std::memcpy(frame.data(), &length, 4);
            int n = 0;
            check(EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce), "sealing");
            check(EVP_EncryptUpdate(seal, nullptr, &n, frame.data(), 4), "sealing");
            check(EVP_EncryptUpdate(seal, frame.data() + 4, &n, plain.data(), static_cast<int>(size)), "sealing");
            check(EVP_EncryptFinal_ex(seal, frame.data() + 4 + n, &n), "sealing");
            check(EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, kTag, frame.data() + 4 + size), "sealing");
        };
        measure("aes-256-gcm-seal", size, total, [&] { sealOnce(sealCounter++); });
        // One frame sealed once, opened again and again under its own nonce (opening never
        // reuses a nonce for new data, so this is what each frame of a transfer costs).
        sealOnce(0);
        const std::vector<std::uint8_t> sealed = frame;
        std::vector<std::uint8_t> opened(size);
        measure("aes-256-gcm-open", size, total, [&] {
            std::uint8_t nonce[12];
            nonceFor(0, nonce);
            int n = 0;
            check(EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce), "opening");
            check(EVP_DecryptUpdate(open, nullptr, &n, sealed.data(), 4), "opening");
            check(EVP_DecryptUpdate(open, opened.data(), &n, sealed.data() + 4, static_cast<int>(size)), "opening");
            std::uint8_t tag[kTag];
            std::memcpy(tag, sealed.data() + 4 + size, kTag);
            check(EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, kTag, tag), "opening");
            check(EVP_DecryptFinal_ex(open, opened.data() + n, &n), "opening a frame sealed here");
        });
    }
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    return 0;
}
