#include "sdp_crypto_attr.h"

#include "log.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace {
constexpr const char* kLog = "sdp";
constexpr const char* kSuites[] = {"AES_CM_128_HMAC_SHA1_32", "F8_128_HMAC_SHA1_32",
                                   "AES_CM_128_HMAC_SHA1_80"};

std::string Base64(const std::uint8_t* data, int length) {
  std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), data, length);
  return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? n : 0);
}

// Standard base64 with padding; -1 for text that is not base64.
int Unbase64(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() % 4 != 0) {
    return -1;
  }
  out.assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return -1;
  }
  int padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n - padding));
  return static_cast<int>(out.size());
}

void SkipBlanks(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
}
} // namespace

const char* SdpCryptoAttr::SuiteName(int suite) {
  return suite >= 0 && suite < 3 ? kSuites[suite] : "";
}

std::string SdpCryptoAttr::Encode() const {
  if (!valid) {
    return {};
  }
  std::string out =
      std::to_string(tag) + " " + SuiteName(suite) + " inline:" + Base64(key.data(), kKeyBytes);
  if (hasLifetime) {
    out += "|";
    if (lifetimeIsPowerOfTwo) {
      out += "2^";
    }
    out += std::to_string(lifetime);
  }
  if (hasMki) {
    out += "|" + std::to_string(mki) + ":" + std::to_string(mkiLength);
  }
  return out;
}

bool SdpCryptoAttr::Parse(const std::string& text) {
  valid = false;
  try {
    std::size_t pos = 0;
    SkipBlanks(text, pos);
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
      VKX_DEBUG(kLog, "no Tag");
      return false;
    }
    long long parsedTag = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      parsedTag = parsedTag * 10 + (text[pos++] - '0');
      if (parsedTag > 999999999) {
        VKX_DEBUG(kLog, "no Tag");
        return false;
      }
    }
    SkipBlanks(text, pos);
    const std::size_t suiteEnd = text.find(' ', pos);
    if (pos >= text.size() || suiteEnd == std::string::npos) {
      VKX_DEBUG(kLog, "no Suite");
      return false;
    }
    const std::string suiteName = text.substr(pos, suiteEnd - pos);
    int parsedSuite = -1;
    for (int i = 0; i < 3; ++i) {
      if (suiteName == kSuites[i]) {
        parsedSuite = i;
      }
    }
    if (parsedSuite < 0) {
      VKX_DEBUG(kLog, "unknown suite " << suiteName);
      return false;
    }
    pos = suiteEnd;
    SkipBlanks(text, pos);
    const std::size_t colon = text.find(':', pos);
    if (colon == std::string::npos) {
      VKX_DEBUG(kLog, "no key method");
      return false;
    }
    const std::string method = text.substr(pos, colon - pos);
    if (method != "inline") {
      VKX_DEBUG(kLog, "unknown key method " << method);
      return false;
    }
    const std::size_t keyEnd = text.find_first_of(" |", colon + 1);
    const std::string keyText = text.substr(
        colon + 1, keyEnd == std::string::npos ? std::string::npos : keyEnd - colon - 1);
    if (keyText.empty()) {
      VKX_DEBUG(kLog, "no key");
      return false;
    }
    std::vector<std::uint8_t> decoded;
    const int length = Unbase64(keyText, decoded);
    if (length != kKeyBytes) {
      VKX_DEBUG(kLog, "unsupported key size " << (length < 0 ? 0 : length));
      return false;
    }
    tag = static_cast<int>(parsedTag);
    suite = parsedSuite;
    std::copy(decoded.begin(), decoded.end(), key.begin());
    valid = true;
    return true;
  } catch (const std::exception&) {
    VKX_DEBUG(kLog, "parse failed");
    return false;
  }
}
