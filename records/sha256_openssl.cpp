/*
 * Hashes a byte range with OpenSSL's one-shot SHA-256 and returns the digest through hexText, or
 * an empty string on failure.
 */
#include "run_record.h"

#include <openssl/evp.h>

#include <cstdio>

namespace records {

std::string sha256Hex(const std::uint8_t* bytes, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes, length, digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    return hexText(digest, size);
}

} // namespace records
