// The accounts section of the configuration and account files: one account element per
// account, read field by field into the account system and written back from it.
#pragma once

#include <QString>
#include <memory>

namespace pugi {
class xml_node;
}

namespace vkx::app {

class TAccount;
class TNimbaloOptions;

// One account element; none when its technology is not SIP (0), IAX2 (1) or RTSP (3).
std::unique_ptr<TAccount> ReadAccountElement(pugi::xml_node element, const TNimbaloOptions& o);
void WriteAccountElement(pugi::xml_node element, const TAccount& account, const TNimbaloOptions& o);

// Reads an account file (one account element as the root). The account is not added to the
// account list: the caller asks the user first and registers it only after the user agreed.
// A file longer than kMaxAccountFileBytes is refused unread: an account is a few kilobytes.
inline constexpr qint64 kMaxAccountFileBytes = 1024 * 1024;
std::unique_ptr<TAccount> ReadAccountFile(const QString& fileName, const TNimbaloOptions& o,
                                          QString* error);

// Gives the configuration object the reader and writer of the accounts section.
void RegisterAccountSection(TNimbaloOptions& options);

} // namespace vkx::app
