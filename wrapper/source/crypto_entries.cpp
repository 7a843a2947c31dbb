/*
 * Does its work through OpenSSL's EVP interface and publishes the functions as untyped pointers in
 * a caller's table. Each published function checks its arguments first, then returns 0 on success
 * or a negative code. Encryption pads the input, runs the cipher and turns the result into lines
 * of base64; decryption goes back through the strict decoder before the cipher. Nothing is kept
 * between calls except one OpenSSL library context, made when first needed, which serves
 * algorithms the default context does not offer. OpenSSL objects sit in owning pointers, so an
 * early return releases them.
 */
#include "crypto_entries.h"

#include "wrapper_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace crypto {
namespace {

// Makes a stateless unique_ptr deleter from a C release function. unique_ptr does not call it on
// null, so a failed OpenSSL allocation can be stored as it is and needs only a null test
// afterwards.
template <typename T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;

// fclose returns int while Deleter accepts only functions returning void, hence this wrapper. The
// dropped result loses no data, since the one file opened here is only read.
void CloseFile(FILE* f) {
  std::fclose(f);
}
using File = std::unique_ptr<FILE, Deleter<FILE, CloseFile>>;

// The numbers come straight from callers of DigestFile and DigestBuffer, so changing one changes
// which digest they receive. An unknown number gives null, which both report as -1.
const char* DigestName(int type) {
  switch (type) {
  case 0:
    return "MD5";
  case 1:
    return "SHA1";
  case 2:
    return "RIPEMD160";
  case 3:
    return "SHA256";
  default:
    return nullptr;
  }
}

// RC4 and RIPEMD-160 live in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own so the process-wide default context is left as the program set it.
OSSL_LIB_CTX* LegacyContext() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed creation is remembered as null for the life of the process, and fetches given that null
  // go to the default context.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      // Loading a provider explicitly into a context switches off OpenSSL's automatic use of the
      // default provider, so both are named. The results are not tested: if the legacy provider is
      // absent, a later fetch returns null and its caller reports the failure.
      OSSL_PROVIDER_load(c, "legacy");
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

// Asks the default context first, so the private one is built only when a digest is not found
// there. A null result covers both an unknown number and an algorithm that neither context can
// supply.
Md FetchDigest(int type) {
  const char* name = DigestName(type);
  if (!name) {
    return nullptr;
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) {
    md = EVP_MD_fetch(LegacyContext(), name, nullptr);
  }
  return Md(md);
}

// The index also fixes how many bytes are read through the key pointer: 16, 24 or 32 for 0, 1 and
// 2. The entry points reject other values before they get here, so the default branch stands for
// 2.
const EVP_CIPHER* AesCbc(int sizeIndex) {
  switch (sizeIndex) {
  case 0:
    return EVP_aes_128_cbc();
  case 1:
    return EVP_aes_192_cbc();
  default:
    return EVP_aes_256_cbc();
  }
}

// Zero IV, no padding: the plain text is padded with zero bytes by the caller.
bool AesCbcRun(bool encrypt, const unsigned char* key, int sizeIndex, const unsigned char* in,
               int n, unsigned char* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), AesCbc(sizeIndex), nullptr, key, iv, encrypt) != 1) {
    return false;
  }
  // With padding left on, encryption would add a further block and write past an `out` of n bytes,
  // and decryption would try to check and strip padding that was never added.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0, tail = 0;
  // n must be a multiple of 16, because the final call fails when a partial block remains. For n =
  // 32 the update writes 32 bytes and the final call adds 0, which the last comparison confirms.
  return EVP_CipherUpdate(ctx.get(), out, &written, in, n) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + written, &tail) == 1 && written + tail == n;
}

// Parses a PEM private key and returns null for bad arguments, a wrong passphrase, unreadable text
// or a key that is not RSA. Callers treat all of these alike.
PKey ReadPrivateKey(const char* pem, int length, const char* passphrase) {
  if (!pem || length <= 0) {
    return nullptr;
  }
  // The memory BIO reads the caller's bytes in place, so `pem` needs no terminating NUL but must
  // stay valid until parsing ends.
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem, length));
  if (!bio) {
    return nullptr;
  }
  // With no callback, OpenSSL takes the last argument as the passphrase. It must not be null, or
  // an encrypted key would make the library prompt on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                          const_cast<char*>(passphrase ? passphrase : ""));
  // The raw pointer has no owner yet at this point, so a rejected key has to be freed by hand.
  if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKey(key);
}

// Gives the six-bit value of a base64 character: 'A' is 0, 'b' is 27, '0' is 52. Anything else
// gives -1, including '=', which DecodeBase64 deals with before calling.
int DecodeValue(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Shared tail of the two decrypting entries, which have already checked the arguments. The output
// is whole blocks, zero fill included, and its size is not reported: 17 bytes encrypted by
// EncryptToBase64 come back as 32, so the caller must know the true length.
int DecryptCommon(const char* text, void* out, int length, const void* key, int sizeIndex,
                  int outSize) {
  std::vector<unsigned char> cipher;
  if (!DecodeBase64(text, static_cast<std::size_t>(length), cipher) || cipher.empty()) {
    return -2;
  }
  if (cipher.size() % 16 != 0) {
    return -2; // CBC without padding works on whole blocks only
  }
  // Has to come before the cipher runs, because that writes directly into the caller's buffer. 32
  // decoded bytes need an outSize of at least 32.
  if (cipher.size() > static_cast<std::size_t>(outSize)) {
    return -1;
  }
  return AesCbcRun(false, static_cast<const unsigned char*>(key), sizeIndex, cipher.data(),
                   static_cast<int>(cipher.size()), static_cast<unsigned char*>(out))
             ? 0
             : -2;
}

// `length` counts the characters of the text, which therefore needs no terminating NUL.
bool DecryptArgumentsBad(const char* text, void* out, int length, const void* key, int sizeIndex,
                         int outSize) {
  return !text || !out || !key || length <= 0 || sizeIndex < 0 || sizeIndex > 2 || outSize <= 0;
}

} // namespace

std::string EncodeBase64Lines(const unsigned char* data, std::size_t length) {
  std::string flat(4 * ((length + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after its output. That byte lands on the string's own
  // terminator, so the buffer needs no extra character.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data,
                                static_cast<int>(length));
  flat.resize(static_cast<std::size_t>(n));
  std::string lines;
  // The last line may be short but still gets its line break. 48 bytes make 64 characters and one
  // line; 49 make 68 characters, split into lines of 64 and 4. Empty input gives an empty string.
  for (std::size_t i = 0; i < flat.size(); i += 64) {
    lines.append(flat, i, 64);
    lines.push_back('\n');
  }
  return lines;
}

// Decodes group by group into `out`, which is cleared first. On failure it may still hold the
// groups decoded before the bad one, so callers must go by the result. Empty text succeeds with no
// bytes, which is why callers test for emptiness themselves.
bool DecodeBase64(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < length) {
    if (text[i] == '\r' || text[i] == '\n') {
      ++i; // line breaks only between groups
      continue;
    }
    // A group cut short by the end of the text is refused, which also keeps the reads below within
    // `length`.
    if (length - i < 4) {
      return false;
    }
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (k < 2) {
          return false;
        }
        v[k] = 0;
        ++pads;
      } else {
        if (pads > 0) {
          return false; // data after padding inside a group
        }
        v[k] = DecodeValue(c);
        if (v[k] < 0) {
          return false;
        }
      }
    }
    // Four six-bit values make 24 bits, hence three bytes. "TWFu" has the values 19, 22, 5 and 46
    // and gives 0x4D616E, or "Man"; "TQ==" has two pads, so only the first byte, 0x4D, is kept.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    out.push_back(static_cast<unsigned char>(bits >> 16));
    if (pads < 2) {
      out.push_back(static_cast<unsigned char>(bits >> 8));
    }
    if (pads < 1) {
      out.push_back(static_cast<unsigned char>(bits));
    }
    i += 4;
  }
  return true;
}

// Null data is accepted when the length is 0 and gives the digest of empty input. `digest` must
// have room for the chosen type, up to 32 bytes for SHA256. Bad arguments return -1 and a failure
// inside OpenSSL -2.
int DigestBuffer(const void* data, int length, int type, unsigned char* digest,
                 unsigned* digestLength) {
  Md md = FetchDigest(type);
  if (!md) {
    return -1;
  }
  if ((!data && length > 0) || length < 0 || !digest) {
    return -1;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, static_cast<std::size_t>(length)) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) {
    return -2;
  }
  if (digestLength) {
    *digestLength = n;
  }
  return 0;
}

// Returns -1 only when the digest cannot be obtained; bad pointers, an unopenable file and read
// errors all give -2.
int DigestFile(const char* path, int type, unsigned char* digest, unsigned* digestLength) {
  Md md = FetchDigest(type);
  if (!md) {
    return -1;
  }
  if (!path || !digest) {
    return -2;
  }
  File file(std::fopen(path, "rb"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!file || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    return -2;
  }
  std::vector<unsigned char> block(16384);
  std::size_t got;
  // Reading in blocks keeps memory use constant: a file of 40000 bytes goes in as 16384, 16384 and
  // 7232.
  while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), block.data(), got) != 1) {
      return -2;
    }
  }
  // fread returns 0 both at the end of the file and on an error. Without this test, a failed read
  // would yield the digest of a truncated file.
  if (std::ferror(file.get())) {
    return -2;
  }
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) {
    return -2;
  }
  if (digestLength) {
    *digestLength = n;
  }
  return 0;
}

int GetRandomBytes(void* buffer, int sizeIndex) {
  if (!buffer || sizeIndex < 0 || sizeIndex > 2) {
    return -2;
  }
  // These are byte counts, so the caller's buffer must hold 128, 192 or 256 bytes.
  const int bytes[] = {128, 192, 256};
  return RAND_bytes(static_cast<unsigned char*>(buffer), bytes[sizeIndex]) == 1 ? 0 : -2;
}

int EncryptToBase64(const void* plain, char* out, int length, const void* key, int sizeIndex,
                    int outSize) {
  if (!plain || !out || !key || length <= 0 || sizeIndex < 0 || sizeIndex > 2 || outSize <= 0) {
    return -1;
  }
  // Rounds up to whole blocks: 17 becomes 32, while 16 stays 16 and gets no extra block. The fill
  // is zero bytes, so decryption cannot tell it from zeros that ended the plain text.
  const int n = (length + 15) / 16 * 16;
  std::vector<unsigned char> padded(static_cast<std::size_t>(n), 0);
  std::memcpy(padded.data(), plain, static_cast<std::size_t>(length));
  std::vector<unsigned char> cipher(static_cast<std::size_t>(n));
  if (!AesCbcRun(true, static_cast<const unsigned char*>(key), sizeIndex, padded.data(), n,
                 cipher.data())) {
    return -2;
  }
  const std::string text = EncodeBase64Lines(cipher.data(), cipher.size());
  // For 17 plain bytes, 32 cipher bytes make 44 characters, a line break and a NUL, so outSize
  // must be at least 46. Nothing is written to `out` when the text does not fit.
  if (text.size() + 1 > static_cast<std::size_t>(outSize)) {
    return -1; // the caller's buffer cannot hold the text and its NUL
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

int DecryptFromBase64(const char* text, void* out, int length, const void* key, int sizeIndex,
                      int outSize) {
  if (DecryptArgumentsBad(text, out, length, key, sizeIndex, outSize)) {
    return -1;
  }
  return DecryptCommon(text, out, length, key, sizeIndex, outSize);
}

// Requires the text to end in a line break. Every later failure is folded into -2, including an
// output buffer that is too small, for which DecryptFromBase64 returns -1.
int DecryptLineFromBase64(const char* text, void* out, int length, const void* key, int sizeIndex,
                          int outSize) {
  if (DecryptArgumentsBad(text, out, length, key, sizeIndex, outSize)) {
    return -1;
  }
  const char last = text[length - 1];
  if (last != '\r' && last != '\n') {
    return -2;
  }
  return DecryptCommon(text, out, length, key, sizeIndex, outSize) == 0 ? 0 : -2;
}

int OpenSealedData(const char* sealed, void* out, unsigned length, const char* keyPem,
                   int keyPemLength, const char* passphrase, int* outLength) {
  if (!sealed || !out || !keyPem) {
    return -2;
  }
  std::size_t i = 0;
  // Leading line breaks are skipped first, otherwise an empty line at the top would be taken for
  // the separator between the two blocks.
  while (i < length && (sealed[i] == '\r' || sealed[i] == '\n')) {
    ++i;
  }
  // The first block ends at the first empty line (empty, or holding only CR).
  const std::size_t firstStart = i;
  std::size_t firstEnd = std::string::npos, secondStart = std::string::npos;
  // In "QUJD\n\nREVG" the break at 4 is followed by one at 5, so the first block is characters 0
  // to 3 and the second starts at 6. A CR left at the end of the first block is skipped by the
  // decoder.
  for (std::size_t p = i; p < length; ++p) {
    if (sealed[p] != '\n') {
      continue;
    }
    std::size_t q = p + 1;
    if (q < length && sealed[q] == '\r') {
      ++q;
    }
    if (q < length && sealed[q] == '\n') {
      firstEnd = p;
      secondStart = q + 1;
      break;
    }
  }
  if (firstEnd == std::string::npos) {
    return -2;
  }
  while (secondStart < length && (sealed[secondStart] == '\r' || sealed[secondStart] == '\n')) {
    ++secondStart;
  }
  if (secondStart >= length) {
    return -2;
  }
  std::vector<unsigned char> data, sessionKey;
  if (!DecodeBase64(sealed + firstStart, firstEnd - firstStart, data) ||
      !DecodeBase64(sealed + secondStart, length - secondStart, sessionKey) || data.empty() ||
      sessionKey.empty()) {
    return -2;
  }
  PKey key = ReadPrivateKey(keyPem, keyPemLength, passphrase);
  // An RSA cipher text is exactly as long as the modulus, so a 2048-bit key needs 256 decoded
  // bytes here.
  if (!key || sessionKey.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) {
    return -2;
  }
  // The session key is RSA-encrypted with PKCS #1 v1.5 padding; the data is RC4 under it.
  PKeyCtx pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::vector<unsigned char> rc4Key(sessionKey.size());
  // Passed in as the room available and set by the decryption to the real key length, which must
  // be 16 bytes.
  std::size_t rc4KeyLength = rc4Key.size();
  if (!pctx || EVP_PKEY_decrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(pctx.get(), rc4Key.data(), &rc4KeyLength, sessionKey.data(),
                       sessionKey.size()) != 1 ||
      rc4KeyLength != 16) {
    return -2;
  }
  if (data.size() + 1 > length) {
    return -2; // at least one byte must stay free behind the data
  }
  Cipher rc4(EVP_CIPHER_fetch(LegacyContext(), "RC4", nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0, tail = 0;
  auto* dst = static_cast<unsigned char*>(out);
  if (!rc4 || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), rc4.get(), nullptr, rc4Key.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &written, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    return -2;
  }
  if (outLength) {
    *outLength = written + tail;
  }
  return 0;
}

// `outLength` holds the size of `out` on entry and the number of bytes written on success. The
// base64 form is written without a terminating NUL.
int PrivateKeyOperation(const void* data, int length, const char* keyPem, int keyPemLength,
                        const char* passphrase, void* out, int* outLength, int base64) {
  if (!data || !keyPem || !out || length <= 0 || keyPemLength <= 0 || !outLength ||
      *outLength == 0) {
    return -1;
  }
  PKey key = ReadPrivateKey(keyPem, keyPemLength, passphrase);
  if (!key) {
    return -2;
  }
  const int k = EVP_PKEY_get_size(key.get());
  // For a 2048-bit key k is 256, so base64 output asks for 512 bytes; the text itself takes 344
  // characters and 6 line breaks, 350 in all.
  if (k > 512 || *outLength < (base64 ? 2 * k : k)) {
    return -2;
  }
  // PKCS #1 v1.5 block type 1 over the raw input: a signature operation without a digest.
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::vector<unsigned char> result(static_cast<std::size_t>(k));
  std::size_t resultLength = result.size();
  // With no digest set, the input is padded and signed as given. The padding takes at least 11
  // bytes, so a 256-byte key accepts at most 245 bytes of data.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), result.data(), &resultLength,
                    static_cast<const unsigned char*>(data),
                    static_cast<std::size_t>(length)) != 1) {
    return -2;
  }
  if (!base64) {
    std::memcpy(out, result.data(), resultLength);
    *outLength = static_cast<int>(resultLength);
    return 0;
  }
  const std::string text = EncodeBase64Lines(result.data(), resultLength);
  if (text.size() > static_cast<std::size_t>(*outLength)) {
    return -2;
  }
  std::memcpy(out, text.data(), text.size());
  *outLength = static_cast<int>(text.size());
  return 0;
}

} // namespace crypto

// Entries are numbered from 1, hence the -1 in each index. The cast drops the signatures, so
// changing a function's parameters breaks its callers without any compile error.
void FillCryptoEntries(WrapperContext* ctx) {
  if (!ctx || ctx->Version < 1) {
    return;
  }
  ctx->Entries[171 - 1] = reinterpret_cast<void*>(&crypto::OpenSealedData);
  ctx->Entries[172 - 1] = reinterpret_cast<void*>(&crypto::GetRandomBytes);
  ctx->Entries[173 - 1] = reinterpret_cast<void*>(&crypto::EncryptToBase64);
  ctx->Entries[174 - 1] = reinterpret_cast<void*>(&crypto::DecryptFromBase64);
  ctx->Entries[175 - 1] = reinterpret_cast<void*>(&crypto::DecryptLineFromBase64);
  ctx->Entries[176 - 1] = reinterpret_cast<void*>(&crypto::DigestFile);
  ctx->Entries[177 - 1] = reinterpret_cast<void*>(&crypto::DigestBuffer);
  ctx->Entries[178 - 1] = reinterpret_cast<void*>(&crypto::PrivateKeyOperation);
}
