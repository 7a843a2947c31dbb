// Entries for TLS: trusted roots from a file or memory, TLS start, account certificates and
// the accept-any switch.
#pragma once

namespace entries {

int AddCertificatesFromFile(const char* path);
int AddCertificatesFromMemory(const void* data, int length);
int InitTls(int strongCiphers, int tlsV1Only, const char* domain, const char* certificateFile,
            const char* passphrase);
int SetUserCertificate(int userId, const char* path, const char* password);
int SetTlsOption(int flag);

} // namespace entries
