// Stateless cryptographic helpers offered to the caller: digests, random bytes, AES-CBC to and
// from base64, opening an RSA-sealed RC4 envelope, and the RSA private-key operation.
#pragma once

#include <string>
#include <vector>

namespace crypto {

int OpenSealedData(const char* sealed, void* out, unsigned length, const char* keyPem,
                   int keyPemLength, const char* passphrase, int* outLength);
int GetRandomBytes(void* buffer, int sizeIndex);
// `outSize` is the size of the caller's text buffer: the text and its NUL must fit, else -1.
int EncryptToBase64(const void* plain, char* out, int length, const void* key, int sizeIndex,
                    int outSize);
// `outSize` is the size of the caller's output buffer: the decoded bytes must fit, else -1.
int DecryptFromBase64(const char* text, void* out, int length, const void* key, int sizeIndex,
                      int outSize);
int DecryptLineFromBase64(const char* text, void* out, int length, const void* key, int sizeIndex,
                          int outSize);
int DigestFile(const char* path, int type, unsigned char* digest, unsigned* digestLength);
int DigestBuffer(const void* data, int length, int type, unsigned char* digest,
                 unsigned* digestLength);
int PrivateKeyOperation(const void* data, int length, const char* keyPem, int keyPemLength,
                        const char* passphrase, void* out, int* outLength, int base64);

// Base64 with a line break after every 64 characters and one at the end.
std::string EncodeBase64Lines(const unsigned char* data, std::size_t length);
// The core's strict decoder: CR/LF only between groups of four, '=' only in places 3 and 4.
bool DecodeBase64(const char* text, std::size_t length, std::vector<unsigned char>& out);

} // namespace crypto

struct WrapperContext;
// Writes entries 171 to 178 when the record's version is at least 1.
void FillCryptoEntries(WrapperContext* ctx);
