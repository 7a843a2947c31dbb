// The crypto entries: digests, random bytes, AES-CBC to and from base64, sealed envelopes and
// the RSA private-key operation.
#include "crypto_entries.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes two digits for each byte, high half first, so a byte of 10 gives "0a" and leading zeros
// are kept.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The expected text also fixes the digest's size: 32, 40, 40 and 64 hex digits stand for 16, 20,
// 20 and 32 bytes. A wrong length from the entry therefore fails the same comparison as a wrong
// byte.
struct DigestCase {
  int type;
  const char* hex;
};
void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << "type " << c.type;
}

class Digests : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Digests, AbcMatchesTheStandardVectorsForBufferAndFile) {
  const DigestCase& c = GetParam();
  unsigned char digest[64];
  unsigned length = 0;
  ASSERT_EQ(crypto::DigestBuffer("abc", 3, c.type, digest, &length), 0);
  EXPECT_EQ(Hex(digest, length), c.hex);

  // The process id and the type keep apart the files of test processes that run at the same time.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vkx_digest_" + std::to_string(getpid()) + "_" + std::to_string(c.type));
  // The stream is a temporary, destroyed at the end of this statement, so the three bytes are
  // flushed and the file is closed before DigestFile opens it.
  std::ofstream(path, std::ios::binary) << "abc";
  unsigned char fromFile[64];
  unsigned fileLength = 0;
  ASSERT_EQ(crypto::DigestFile(path.c_str(), c.type, fromFile, &fileLength), 0);
  std::filesystem::remove(path);
  EXPECT_EQ(Hex(fromFile, fileLength), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Fips, Digests,
    ::testing::Values(DigestCase{0, "900150983cd24fb0d6963f7d28e17f72"},
                      DigestCase{1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      DigestCase{2, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
                      DigestCase{
                          3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));

TEST(DigestErrors, UnknownTypeAndMissingFile) {
  unsigned char digest[64];
  unsigned length = 0;
  EXPECT_EQ(crypto::DigestBuffer("abc", 3, 4, digest, &length), -1);
  EXPECT_EQ(crypto::DigestFile("/nonexistent/vokira", 1, digest, &length), -2);
  // The file is missing here as well, yet the answer is -1 and not -2: an unknown type takes
  // precedence over a file that cannot be read.
  EXPECT_EQ(crypto::DigestFile("/nonexistent/vokira", 9, digest, &length), -1);
}

// The second argument is an index and not a byte count: 2 asks for 256 bytes, and 3 is refused.
// The buffer is longer than that, so a write past the requested count would show in its tail.
TEST(RandomBytes, SizeIndexSelectsTheCountAndBadIndexWritesNothing) {
  std::array<unsigned char, 300> buffer{};
  ASSERT_EQ(crypto::GetRandomBytes(buffer.data(), 2), 0);
  // 44 trailing zero bytes stay untouched; 256 random bytes are (almost surely) not all zero.
  EXPECT_TRUE(std::all_of(buffer.begin() + 256, buffer.end(), [](unsigned char b) { return !b; }));
  EXPECT_FALSE(
      std::all_of(buffer.begin(), buffer.begin() + 256, [](unsigned char b) { return !b; }));
  std::array<unsigned char, 300> untouched{};
  EXPECT_EQ(crypto::GetRandomBytes(untouched.data(), 3), -2);
  EXPECT_EQ(untouched, (std::array<unsigned char, 300>{}));
  EXPECT_EQ(crypto::GetRandomBytes(nullptr, 0), -2);
}

// The bytes all differ, so a key taken from the wrong place or at the wrong length gives another
// cipher text.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Input that fills its blocks gets no extra padding block: 16 bytes stay 16 bytes of cipher text,
// which base64 turns into six groups of four, 24 characters. The line break is at index 24 and the
// NUL at 25, so 26 is the first byte that must stay untouched.
TEST(AesBase64, SixteenBytesGiveOneBlockAndRoundTrip) {
  const char plain[] = "0123456789abcdef"; // 16 bytes
  char text[64];
  std::memset(text, 'X', sizeof text);
  ASSERT_EQ(crypto::EncryptToBase64(plain, text, 16, kKey, 0, sizeof text), 0);
  EXPECT_EQ(std::strlen(text), 25u); // 24 characters and a line break
  EXPECT_EQ(text[24], '\n');
  EXPECT_EQ(text[26], 'X'); // nothing written behind the NUL

  unsigned char out[32] = {};
  ASSERT_EQ(crypto::DecryptFromBase64(text, out, 25, kKey, 0, sizeof out), 0);
  EXPECT_EQ(std::memcmp(out, plain, 16), 0);
  EXPECT_EQ(crypto::DecryptLineFromBase64(text, out, 25, kKey, 0, sizeof out), 0);
  // Length 24 leaves out the line break, and the line form refuses text whose break is not counted
  // in.
  EXPECT_EQ(crypto::DecryptLineFromBase64(text, out, 24, kKey, 0, sizeof out), -2);
}

// One byte over a block makes 32 cipher bytes, hence 11 groups or 44 characters. Decrypting gives
// back all 32 bytes with zeros after the text, and the caller must know the real length, because
// the padding does not record it.
TEST(AesBase64, SeventeenBytesGiveTwoBlocksAndZeroPadding) {
  const char plain[] = "0123456789abcdefg";
  char text[128];
  ASSERT_EQ(crypto::EncryptToBase64(plain, text, 17, kKey, 2, sizeof text), 0);
  EXPECT_EQ(std::strlen(text), 45u); // 32 cipher bytes: 44 characters and a line break
  unsigned char out[32];
  // A filling other than zero proves that the zeros checked below were written by the decryption.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(crypto::DecryptFromBase64(text, out, 45, kKey, 2, sizeof out), 0);
  EXPECT_EQ(std::memcmp(out, plain, 17), 0);
  EXPECT_EQ(out[17], 0);
  EXPECT_EQ(out[31], 0);
}

// Compares with an independent implementation, so an error made alike in both directions, which a
// round trip would hide, is found. Size index 0 has to mean AES-128 with the first 16 bytes of
// kKey. The 32-byte text fills two blocks, which is why -nopad is accepted.
TEST(AesBase64, AgreesWithTheOpensslCommandLine) {
  const std::string plain(32, 'k');
  char text[128];
  ASSERT_EQ(crypto::EncryptToBase64(plain.data(), text, 32, kKey, 0, sizeof text), 0);
  const std::string keyHex = Hex(kKey, 16);
  const std::string command = "printf '%s' '" + plain +
                              "' | openssl enc -aes-128-cbc -nopad -a -K " + keyHex +
                              " -iv 00000000000000000000000000000000";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  std::string expected;
  // fgets keeps the line breaks, so the comparison covers the break at the end of the base64 text
  // as well.
  while (std::fgets(line, sizeof line, pipe)) {
    expected += line;
  }
  // The exit status is checked before the texts are compared, so an openssl command that is absent
  // or fails is reported here.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(text), expected);
}

TEST(AesBase64, SmallBuffersAndBadArgumentsAreRefusedWithoutWriting) {
  char text[25]; // one short of 24 characters, line break and NUL
  std::memset(text, 'X', sizeof text);
  EXPECT_EQ(crypto::EncryptToBase64("0123456789abcdef", text, 16, kKey, 0, sizeof text), -1);
  EXPECT_EQ(text[0], 'X');
  char ok[64];
  ASSERT_EQ(crypto::EncryptToBase64("0123456789abcdefg", ok, 17, kKey, 0, sizeof ok), 0);
  unsigned char out[16];
  // Decrypting 17 sealed bytes needs room for both blocks, 32 bytes, so a 16-byte buffer is
  // refused.
  EXPECT_EQ(crypto::DecryptFromBase64(ok, out, static_cast<int>(std::strlen(ok)), kKey, 0, 16), -1);
  EXPECT_EQ(crypto::EncryptToBase64(nullptr, ok, 5, kKey, 0, 64), -1);
  EXPECT_EQ(crypto::EncryptToBase64("a", ok, 0, kKey, 0, 64), -1);
  EXPECT_EQ(crypto::EncryptToBase64("a", ok, 1, kKey, 3, 64), -1);
}

struct DecodeCase {
  const char* text;
  bool ok;
  // Read only when ok is true; the rows that must fail carry 0.
  std::size_t bytes;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class Base64Decoder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decoder, AcceptsOnlyWellFormedGroups) {
  const DecodeCase& c = GetParam();
  std::vector<unsigned char> out;
  EXPECT_EQ(crypto::DecodeBase64(c.text, std::strlen(c.text), out), c.ok);
  if (c.ok) {
    EXPECT_EQ(out.size(), c.bytes);
  }
}

// Line breaks may stand between groups of four but not inside one, and "=" may only fill the end
// of a group: "YWI=" gives two bytes, "YQ==" one. Empty text is valid and gives no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decoder,
    ::testing::Values(DecodeCase{"YWJj", true, 3}, DecodeCase{"YWI=", true, 2},
                      DecodeCase{"YQ==", true, 1}, DecodeCase{"YWJj\r\nYWJj\n", true, 6},
                      DecodeCase{"", true, 0}, DecodeCase{"=WJj", false, 0},
                      DecodeCase{"Y=Jj", false, 0}, DecodeCase{"YW=j", false, 0},
                      DecodeCase{"YW\nJj", false, 0}, DecodeCase{"YWJ", false, 0},
                      DecodeCase{"YW*j", false, 0}));

// Makes a fresh RSA key and keeps it in two forms: PEM text for the entries under test, and the
// OpenSSL key for the tests' own side of the operation. The struct owns the key and frees it, so
// pass it by reference; a copy would free the same key again.
struct RsaKey {
  std::string pem;
  EVP_PKEY* key = nullptr;
  explicit RsaKey(int bits) {
    key = EVP_RSA_gen(static_cast<unsigned>(bits));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own memory, so the text must be copied before
    // BIO_free.
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  ~RsaKey() { EVP_PKEY_free(key); }
};

TEST(PrivateKeyOperation, SignsWithPkcs1Type1AndChecksTheOutputSize) {
  RsaKey rsa(1024);
  const char data[] = "challenge";
  unsigned char out[512];
  // Goes in as the room in the buffer and comes back as the length written, here 128 bytes for a
  // 1024-bit key.
  int outLength = sizeof out;
  ASSERT_EQ(crypto::PrivateKeyOperation(data, 9, rsa.pem.data(), static_cast<int>(rsa.pem.size()),
                                        nullptr, out, &outLength, 0),
            0);
  ASSERT_EQ(outLength, 128);
  // The public key recovers the input: the operation was the PKCS #1 v1.5 private one.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char recovered[128];
  std::size_t recoveredLength = sizeof recovered;
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered, &recoveredLength, out, 128), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recovered), recoveredLength), "challenge");

  // With the last argument 1 the output is base64. 200 is refused although the finished text takes
  // only 175 characters, so the room asked for is larger than the final length.
  int small = 200;
  EXPECT_EQ(crypto::PrivateKeyOperation(data, 9, rsa.pem.data(), static_cast<int>(rsa.pem.size()),
                                        nullptr, out, &small, 1),
            -2);
  int zero = 0;
  EXPECT_EQ(crypto::PrivateKeyOperation(data, 9, rsa.pem.data(), static_cast<int>(rsa.pem.size()),
                                        nullptr, out, &zero, 0),
            -1);
  // The same variable serves the next two calls, so the failed one must leave it large enough for
  // the one after it.
  int enough = 512;
  EXPECT_EQ(crypto::PrivateKeyOperation(data, 9, "not a key", 9, nullptr, out, &enough, 0), -2);
  ASSERT_EQ(crypto::PrivateKeyOperation(data, 9, rsa.pem.data(), static_cast<int>(rsa.pem.size()),
                                        nullptr, out, &enough, 1),
            0);
  // The 128 signature bytes make 172 characters, split into lines of 64, 64 and 44 with a break
  // after each.
  EXPECT_EQ(enough, 175); // 172 base64 characters in three lines
}

// Seals `data` for `rsa` the way a provisioning server does: RC4 under a random 128-bit key,
// the key encrypted with RSA; base64 data, an empty line, base64 key.
std::string Seal(const RsaKey& rsa, const std::string& data) {
  // RC4 comes from OpenSSL's legacy provider. A library context of its own keeps that provider out
  // of the default context, and once one provider is loaded by hand the default one must be loaded
  // explicitly too.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib, "default");
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // RSA output is as long as the modulus, so the key's own size gives the room for the encrypted
  // RC4 key.
  std::vector<unsigned char> ek(static_cast<std::size_t>(EVP_PKEY_get_size(rsa.key)));
  unsigned char* eks[1] = {ek.data()};
  int ekLength = 0;
  EVP_PKEY* keys[1] = {rsa.key};
  std::string result;
  // If RC4 cannot be fetched or sealing does not start, the result stays empty. EVP_SealInit
  // returns the number of recipients, hence the comparison with 1.
  if (rc4 && EVP_SealInit(ctx, rc4, eks, &ekLength, nullptr, keys, 1) == 1) {
    std::vector<unsigned char> out(data.size() + 16);
    int n = 0, tail = 0;
    EVP_SealUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
    EVP_SealFinal(ctx, out.data() + n, &tail);
    result = crypto::EncodeBase64Lines(out.data(), static_cast<std::size_t>(n + tail)) + "\r\n" +
             crypto::EncodeBase64Lines(ek.data(), static_cast<std::size_t>(ekLength));
  }
  // The cipher and both providers belong to the library context, so they are released before it.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(lib);
  return result;
}

TEST(SealedData, OpensAnEnvelopeSealedForOurKey) {
  RsaKey rsa(1024);
  const std::string secret = "<options><user>alice</user></options>";
  // The line break in front checks that an empty line before the data is skipped and not taken for
  // the one that separates data from key.
  const std::string sealed = "\r\n" + Seal(rsa, secret);
  ASSERT_FALSE(sealed.empty());
  std::vector<char> out(256);
  int outLength = 0;
  ASSERT_EQ(crypto::OpenSealedData(sealed.c_str(), out.data(), static_cast<unsigned>(sealed.size()),
                                   rsa.pem.data(), static_cast<int>(rsa.pem.size()), nullptr,
                                   &outLength),
            0);
  // The opened text is taken by its reported length, without relying on a closing NUL.
  EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(outLength)), secret);

  // Three refusals with the same answer -2: a private key that does not match the envelope, text
  // without the separating empty line, and a null input.
  RsaKey other(1024);
  EXPECT_EQ(crypto::OpenSealedData(sealed.c_str(), out.data(), static_cast<unsigned>(sealed.size()),
                                   other.pem.data(), static_cast<int>(other.pem.size()), nullptr,
                                   &outLength),
            -2);
  const std::string noBlank = "YWJj\nYWJj\n";
  EXPECT_EQ(crypto::OpenSealedData(noBlank.c_str(), out.data(), 10, rsa.pem.data(),
                                   static_cast<int>(rsa.pem.size()), nullptr, &outLength),
            -2);
  EXPECT_EQ(crypto::OpenSealedData(nullptr, out.data(), 10, rsa.pem.data(), 1, nullptr, &outLength),
            -2);
}

} // namespace
