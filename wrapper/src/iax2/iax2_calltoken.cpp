#include "iax2_calltoken.h"

#include "iax2_frame.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr int kHashBytes = 32; // SHA-256

// The keyed hash over the address, the port and the time text.
bool Hash(const Iax2TokenKey& key, const sockaddr_in& from, const char* time, int timeLength,
          std::uint8_t out[kHashBytes]) {
  std::uint8_t message[6 + 24];
  std::memcpy(message, &from.sin_addr.s_addr, 4);
  std::memcpy(message + 4, &from.sin_port, 2);
  if (timeLength <= 0 || timeLength > 24) {
    return false;
  }
  std::memcpy(message + 6, time, static_cast<std::size_t>(timeLength));
  unsigned int size = 0;
  return HMAC(EVP_sha256(), key.secret, sizeof key.secret, message,
              static_cast<std::size_t>(6 + timeLength), out, &size) != nullptr &&
         size == kHashBytes;
}

void Hex(const std::uint8_t* bytes, int count, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

} // namespace

// The key is drawn from the kernel's generator (OpenSSL seeds its own from it): the listening
// context is made at start, and OpenSSL's generator would set the whole TLS library up in a
// program that may never see an IAX2 call.
void iax2_token_key_init(Iax2TokenKey* key) {
  if (getrandom(key->secret, sizeof key->secret, 0) == static_cast<ssize_t>(sizeof key->secret) ||
      RAND_bytes(key->secret, sizeof key->secret) == 1) {
    return;
  }
  std::random_device random;
  for (std::uint8_t& b : key->secret) {
    b = static_cast<std::uint8_t>(random());
  }
}

std::uint64_t iax2_token_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

int iax2_token_make(const Iax2TokenKey& key, const sockaddr_in& from, std::uint64_t now,
                    std::uint8_t* out, int size) {
  char time[24];
  const int timeLength =
      std::snprintf(time, sizeof time, "%llu", static_cast<unsigned long long>(now));
  std::uint8_t hash[kHashBytes];
  const int length = timeLength + 1 + 2 * kHashBytes;
  if (length > size || !Hash(key, from, time, timeLength, hash)) {
    return 0;
  }
  char text[kIax2TokenMax];
  std::memcpy(text, time, static_cast<std::size_t>(timeLength));
  text[timeLength] = '?';
  Hex(hash, kHashBytes, text + timeLength + 1);
  std::memcpy(out, text, static_cast<std::size_t>(length));
  return length;
}

bool iax2_token_check(const Iax2TokenKey& key, const sockaddr_in& from, std::uint64_t now,
                      const std::uint8_t* token, int length) {
  if (!token || length <= 0 || length > kIax2TokenMax) {
    return false;
  }
  const auto* text = reinterpret_cast<const char*>(token);
  const void* mark = std::memchr(text, '?', static_cast<std::size_t>(length));
  if (!mark) {
    return false;
  }
  const int timeLength = static_cast<int>(static_cast<const char*>(mark) - text);
  if (timeLength <= 0 || timeLength > 20 || length - timeLength - 1 != 2 * kHashBytes) {
    return false;
  }
  std::uint64_t made = 0;
  for (int i = 0; i < timeLength; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    made = made * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (made > now || now - made > kIax2TokenLifetime) {
    return false;
  }
  std::uint8_t hash[kHashBytes];
  if (!Hash(key, from, text, timeLength, hash)) {
    return false;
  }
  char expected[2 * kHashBytes];
  Hex(hash, kHashBytes, expected);
  return CRYPTO_memcmp(expected, text + timeLength + 1, sizeof expected) == 0;
}

int iax2_find_calltoken(const std::uint8_t* frame, int length, const std::uint8_t** data) {
  Iax2IeWalk walk(frame, length);
  Iax2Ie ie{};
  while (walk.Next(&ie)) {
    if (ie.number == kIeCallToken) {
      *data = ie.data;
      return ie.length;
    }
  }
  return -1;
}
