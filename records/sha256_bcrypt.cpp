// SHA-256 from Windows' own cryptography (CNG), so that the Windows build needs no OpenSSL.
#include "run_record.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace records {

namespace {

constexpr ULONG SHA256_SIZE = 32;

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

} // namespace

std::string sha256Hex(const std::uint8_t* bytes, std::size_t length) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[SHA256_SIZE];
    bool fine = succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most a ULONG's worth at a time.
    for (std::size_t done = 0; fine && done < length;) {
        const ULONG step = static_cast<ULONG>(std::min<std::size_t>(length - done, 0x40000000u));
        fine = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes + done), step, 0));
        done += step;
    }
    fine = fine && succeeded(BCryptFinishHash(hash, digest, SHA256_SIZE, 0));
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return fine ? hexText(digest, SHA256_SIZE) : std::string();
}

} // namespace records
