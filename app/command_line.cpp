#include "command_line.h"

#include "app_globals.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace vkx::app {

namespace {

// A value given in double quotes (as a desktop launcher or a script may pass it) loses them.
QString Unquoted(QString value) {
  if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
    value = value.mid(1, value.size() - 2);
  }
  return value;
}

// "ACCOUNT_FILE" or "FAX_FILE" by the suffix of a file name, else null.
const char* KeyOfSuffix(const QString& name) {
  const QString suffix = QFileInfo(name).suffix();
  return suffix.compare(QLatin1String("mervak"), Qt::CaseInsensitive) == 0 ? "ACCOUNT_FILE"
         : suffix.compare(QLatin1String("vkf"), Qt::CaseInsensitive) == 0  ? "FAX_FILE"
                                                                           : nullptr;
}

bool IsPathKey(const QString& key) {
  return key == QLatin1String("ACCOUNT_FILE") || key == QLatin1String("FAX_FILE") ||
         key == QLatin1String("CONFIG_PATH");
}

} // namespace

QString FileArgumentKey(const QString& argument, const QString& folder) {
  const char* key = argument.isEmpty() ? nullptr : KeyOfSuffix(argument);
  if (!key) {
    return {};
  }
  const QFileInfo file(folder.isEmpty() ? QDir::current() : QDir(folder), argument);
  return file.isFile() ? QLatin1String(key) : QString();
}

QStringList FileArgumentsAsKeys(const QStringList& arguments, const QString& folder,
                                QStringList* refused) {
  const QDir base(folder.isEmpty() ? QDir::currentPath() : folder);
  QStringList out;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String(kOpenFileOption)) {
      if (++i == arguments.size()) {
        break;
      }
      const QString& file = arguments[i];
      if (const char* key = KeyOfSuffix(file)) {
        out << QLatin1String(key) + QLatin1Char('=') + QDir::cleanPath(base.absoluteFilePath(file));
      } else if (refused) {
        *refused << file;
      }
      continue;
    }
    if (const QString key = FileArgumentKey(argument, base.path()); !key.isEmpty()) {
      out << key + QLatin1Char('=') + QDir::cleanPath(base.absoluteFilePath(argument));
      continue;
    }
    out << argument;
  }
  return out;
}

void TCommandLine::ParseCommandLine(const QStringList& arguments) {
  QStringList refused;
  for (const QString& argument : FileArgumentsAsKeys(arguments, QDir::currentPath(), &refused)) {
    ParseArgument(argument);
  }
  for (const QString& file : refused) {
    if (OnRefusedFile) {
      OnRefusedFile(file);
    }
  }
}

bool TCommandLine::StripCallUrlPrefix(QString& argument) {
  for (const char* prefix : CallUrlPrefixes) {
    const QLatin1String p(prefix);
    if (argument.startsWith(p, Qt::CaseInsensitive)) {
      argument = QUrl::fromPercentEncoding(argument.toUtf8()).mid(p.size());
      return true;
    }
  }
  return false;
}

void TCommandLine::ParseUrlArguments(QString text) {
  const int slash = text.indexOf(QLatin1Char('/'));
  if (slash >= 0 && slash == text.size() - 1) {
    text.chop(1);
  }
  QStringList pieces = text.split(QLatin1Char('&'));
  if (!pieces.isEmpty() && pieces.last().isEmpty()) {
    pieces.removeLast();
  }
  for (const QString& piece : pieces) {
    Parse(piece, true);
  }
}

void TCommandLine::Parse(const QString& argument, bool fromUrl) {
  QString arg = argument;
  if (StripCallUrlPrefix(arg)) {
    ParseUrlArguments(arg);
    return;
  }
  // An absolute name of an existing account or fax file is opened, never dialled (relative names
  // were resolved where the command line was given). A URL may only dial, so its pieces are
  // never taken as files.
  if (!fromUrl && QDir::isAbsolutePath(arg)) {
    if (const QString key = FileArgumentKey(arg); !key.isEmpty()) {
      arg = key + QLatin1Char('=') + QDir::cleanPath(arg);
    }
  }
  const int eq = arg.indexOf(QLatin1Char('='));
  if (eq < 0) {
    // Switches (the registration switches among them) are not numbers to dial.
    if (arg.startsWith(QLatin1Char('-')) || arg.isEmpty()) {
      return;
    }
    Pending.DialPending = true;
    Pending.DialString = arg;
    if (OnPending) {
      OnPending();
    }
    return;
  }
  const QString key = arg.left(eq).trimmed().toUpper();
  const QString value = Unquoted(arg.mid(eq + 1));
  const bool dialKey = key == QLatin1String("DIAL_STRING") || key == QLatin1String("EXTENSION") ||
                       key == QLatin1String("ACCOUNT");
  if (fromUrl && !dialKey) {
    if (OnRefusedUrlKey) {
      OnRefusedUrlKey(key);
    }
    return;
  }
  bool pending = false;
  if (key == QLatin1String("HOST")) {
    globals_->Host = value;
  } else if (key == QLatin1String("DBNAME")) {
    globals_->DbName = value;
  } else if (key == QLatin1String("USER")) {
    globals_->User = value;
  } else if (key == QLatin1String("PASSWORD")) {
    globals_->Password = value;
  } else if (key == QLatin1String("COMPUTERUSER")) {
    globals_->WindowsUserName = value;
    globals_->ComputerUserGiven = true;
  } else if (key == QLatin1String("DIAL_STRING")) {
    QString rest = value;
    if (StripCallUrlPrefix(rest)) {
      // The URL a desktop handler passes keeps its own, narrower rules.
      ParseUrlArguments(rest);
      return;
    }
    Pending.DialPending = true;
    Pending.DialString = value;
    pending = true;
  } else if (key == QLatin1String("EXTENSION")) {
    Pending.DialPending = true;
    Pending.DialString = value;
    pending = true;
  } else if (key == QLatin1String("ACCOUNT")) {
    Pending.AccountName = value;
  } else if (key == QLatin1String("HANGUP")) {
    Pending.HangupPending = true;
    Pending.HangupTarget = value;
    pending = true;
  } else if (key == QLatin1String("ASSOC_PHONE")) {
    Pending.AssocPhonePending = true;
    Pending.AssocPhone = value;
    pending = true;
  } else if (key == QLatin1String("ACCOUNT_FILE")) {
    Pending.AccountFilePending = true;
    Pending.AccountFileName = value;
    pending = true;
  } else if (key == QLatin1String("CONFIG_PATH")) {
    QString folder = value;
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/'))) {
      folder += QLatin1Char('/');
    }
    if (!folder.isEmpty()) {
      TUserEnv::ForceDirectories(folder);
    }
    globals_->DataFolder = folder;
  } else if (key == QLatin1String("FAX_FILE")) {
    Pending.FaxFilePending = true;
    Pending.FaxFileName = value;
    pending = true;
  }
  if (pending && OnPending) {
    OnPending();
  }
}

QString ArgumentForLog(const QString& argument) {
  const int eq = argument.indexOf(QLatin1Char('='));
  if (eq > 0 && argument.left(eq).trimmed().toUpper() == QLatin1String("PASSWORD")) {
    return argument.left(eq + 1) + QStringLiteral("********");
  }
  // A URL cannot set a password, but it may carry one in a piece that is refused: not logged
  // either.
  if (argument.contains(QLatin1String("password="), Qt::CaseInsensitive)) {
    return QStringLiteral("(argument with a password)");
  }
  return argument;
}

QStringList MakePathArgumentsAbsolute(const QStringList& arguments, const QString& folder,
                                      QStringList* refused) {
  QStringList out;
  const QDir base(folder);
  for (const QString& argument : FileArgumentsAsKeys(arguments, folder, refused)) {
    const int eq = argument.indexOf(QLatin1Char('='));
    if (eq <= 0) {
      out << argument;
      continue;
    }
    const QString key = argument.left(eq).trimmed().toUpper();
    const QString value = Unquoted(argument.mid(eq + 1));
    if (!IsPathKey(key) || value.isEmpty() || QDir::isAbsolutePath(value)) {
      out << argument;
      continue;
    }
    out << argument.left(eq + 1) + QDir::cleanPath(base.absoluteFilePath(value));
  }
  return out;
}

QString UrlEncode(const QString& text) {
  QString out;
  for (const char byte : text.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += QChar(c);
    } else {
      out += QStringLiteral("%%1").arg(c, 2, 16, QChar('0')).toUpper();
    }
  }
  return out;
}

QString RemoveCharacters(QString text, const QString& characters) {
  text.remove(QLatin1Char(' '));
  for (const QChar c : characters) {
    text.remove(c);
  }
  return text;
}

} // namespace vkx::app
