#include "history_file.h"

#include "private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <deque>

namespace vkx::app {

namespace {

const QDate kDayZero(1899, 12, 30);
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QByteArray Escape(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case ';':
      out += "\\;";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Cuts the line at every ";" that is not escaped; whatever follows the last ";" is dropped.
std::vector<QString> SplitFields(const QByteArray& line) {
  std::vector<QString> fields;
  QByteArray field;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ';') {
      fields.push_back(QString::fromUtf8(field));
      field.clear();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[i + 1];
      switch (next) {
      case '\\':
        field += '\\';
        ++i;
        break;
      case ';':
        field += ';';
        ++i;
        break;
      case 'n':
        field += '\n';
        ++i;
        break;
      case 'r':
        field += '\r';
        ++i;
        break;
      default:
        field += c; // a backslash of a file written without escapes
      }
    } else {
      field += c;
    }
  }
  return fields;
}

// The date and time of a field written as "yyyy-MM-dd HH:mm:ss", read digit by digit: what this
// program writes, read without the general parser (a long history holds tens of thousands). False
// when the text has another form; the general parser then decides.
bool ReadStampFast(const QString& text, QDate& date, QTime& time) {
  if (text.size() != 19) {
    return false;
  }
  auto number = [&](int at, int digits, int& out) {
    out = 0;
    for (int i = at; i < at + digits; ++i) {
      const char16_t c = text[i].unicode();
      if (c < u'0' || c > u'9') {
        return false;
      }
      out = out * 10 + (c - u'0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (text[4] != u'-' || text[7] != u'-' || text[10] != u' ' || text[13] != u':' ||
      text[16] != u':' || !number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) ||
      !number(11, 2, h) || !number(14, 2, mi) || !number(17, 2, sec)) {
    return false;
  }
  date = QDate(y, mo, d);
  time = QTime(h, mi, sec);
  return true;
}

} // namespace

QString THistoryFile::FormatDurationField(qint64 durationMs) {
  const qint64 secs = durationMs > 0 ? durationMs / 1000 : 0;
  const QDateTime stamp(kDayZero.addDays(secs / 86400), QTime(0, 0).addSecs(int(secs % 86400)));
  return stamp.toString(kDateTimeFormat);
}

qint64 THistoryFile::ParseDurationField(const QString& text) {
  QDate date;
  QTime time;
  if (!ReadStampFast(text, date, time)) {
    const QDateTime stamp = QDateTime::fromString(text, kDateTimeFormat);
    date = stamp.date();
    time = stamp.time();
  }
  if (!date.isValid() || !time.isValid()) {
    return 0;
  }
  const qint64 secs = kDayZero.daysTo(date) * 86400 + QTime(0, 0).secsTo(time);
  return secs > 0 ? secs * 1000 : 0;
}

QString THistoryFile::FormatDuration(qint64 durationMs) {
  const qint64 secs = durationMs > 0 ? durationMs / 1000 : 0;
  return QStringLiteral("%1:%2:%3")
      .arg(secs / 3600, 2, 10, QLatin1Char('0'))
      .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(secs % 60, 2, 10, QLatin1Char('0'));
}

QByteArray THistoryFile::FormatLine(const THistoryEntry& entry) {
  QByteArray line;
  line += entry.Time.toString(kDateTimeFormat).toUtf8() + ';';
  line += Escape(entry.Kind) + ';';
  line += Escape(entry.Number) + ';';
  line += Escape(entry.Name) + ';';
  line += QByteArray::number(entry.Line) + ';';
  line += FormatDurationField(entry.DurationMs).toUtf8() + ';';
  line += Escape(entry.Account) + ';';
  line += "\r\n";
  return line;
}

THistoryEntry THistoryFile::ParseLine(const QByteArray& line, const QDateTime& now) {
  const std::vector<QString> f = SplitFields(line);
  THistoryEntry entry;
  entry.Line = 1;
  QDate date;
  QTime time;
  if (f.size() > 0 && ReadStampFast(f[0], date, time)) {
    entry.Time = date.isValid() && time.isValid() ? QDateTime(date, time) : QDateTime();
  } else {
    entry.Time = f.size() > 0 ? QDateTime::fromString(f[0], kDateTimeFormat) : QDateTime();
  }
  if (!entry.Time.isValid()) {
    entry.Time = now;
  }
  if (f.size() > 1)
    entry.Kind = f[1];
  if (f.size() > 2)
    entry.Number = f[2];
  if (f.size() > 3)
    entry.Name = f[3];
  if (f.size() > 4) {
    bool ok = false;
    const int n = f[4].toInt(&ok);
    entry.Line = ok ? n : 1;
  }
  if (f.size() > 5)
    entry.DurationMs = ParseDurationField(f[5]);
  if (f.size() > 6)
    entry.Account = f[6];
  return entry;
}

bool THistoryFile::Append(const QString& fileName, const THistoryEntry& entry) {
  const QFileInfo info(fileName);
  if (!info.absoluteDir().exists() && !MakePrivateFolder(info.absolutePath())) {
    return false;
  }
  QFile file(fileName);
  if (!OpenPrivate(file, QIODevice::WriteOnly | QIODevice::Append)) {
    return false;
  }
  const QByteArray line = FormatLine(entry);
  return file.write(line) == line.size() && file.flush();
}

namespace {

// The newest `newest` lines of the file (line ends removed, empty lines left out), oldest first,
// read in large blocks so that only those lines are ever held; `total` gets the count of all.
bool ReadNewestLines(const QString& fileName, std::size_t newest, std::deque<QByteArray>& kept,
                     std::size_t& total) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    return false;
  }
  kept.clear();
  total = 0;
  auto take = [&](const char* begin, const char* end) {
    if (end > begin && end[-1] == '\r') {
      --end;
    }
    if (end == begin) {
      return; // the end of the last line, not a line of its own
    }
    ++total;
    if (newest == 0) {
      return;
    }
    if (kept.size() == newest) {
      kept.pop_front();
    }
    kept.emplace_back(begin, end - begin);
  };
  constexpr qint64 kBlock = 1 << 20;
  QByteArray partial; // a line begun in an earlier block
  QByteArray block(kBlock, Qt::Uninitialized);
  for (;;) {
    const qint64 got = file.read(block.data(), kBlock);
    if (got <= 0) {
      break;
    }
    const char* at = block.constData();
    const char* const end = at + got;
    while (at < end) {
      const auto* newline = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)));
      if (!newline) {
        partial.append(at, end - at);
        break;
      }
      if (partial.isEmpty()) {
        take(at, newline);
      } else {
        partial.append(at, newline - at);
        take(partial.constData(), partial.constData() + partial.size());
        partial.clear();
      }
      at = newline + 1;
    }
  }
  take(partial.constData(), partial.constData() + partial.size());
  return true;
}

} // namespace

bool THistoryFile::Read(const QString& fileName, std::vector<THistoryEntry>& entries,
                        std::size_t newest, std::size_t* lines) {
  std::deque<QByteArray> kept;
  std::size_t total = 0;
  if (!ReadNewestLines(fileName, newest, kept, total)) {
    return false;
  }
  entries.clear();
  entries.reserve(kept.size());
  const QDateTime now = QDateTime::currentDateTime();
  for (const QByteArray& line : kept) {
    entries.push_back(ParseLine(line, now));
  }
  if (lines) {
    *lines = total;
  }
  return true;
}

THistoryStore::THistoryStore(const QString& dataFolder, const QString& programFolder) {
  const QString name = QStringLiteral("history.txt");
  if (!dataFolder.isEmpty()) {
    candidates_ << QDir(dataFolder).filePath(name) << QDir(programFolder).filePath(name);
  } else {
    candidates_ << name;
  }
}

void THistoryStore::Remember(const QString& fileName) {
  if (!used_.contains(fileName)) {
    used_ << fileName;
  }
}

bool THistoryStore::Load() {
  entries_.clear();
  dropped_ = 0;
  for (const QString& fileName : candidates_) {
    if (THistoryFile::Read(fileName, entries_, kMaxEntries)) {
      Remember(fileName);
      return true;
    }
  }
  return false;
}

bool THistoryStore::Append(const THistoryEntry& entry) {
  for (const QString& fileName : candidates_) {
    if (THistoryFile::Append(fileName, entry)) {
      Remember(fileName);
      entries_.push_back(entry);
      if (entries_.size() > kMaxEntries + kTrimSlack) {
        const std::size_t gone = entries_.size() - kMaxEntries;
        entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(gone));
        dropped_ += gone;
      }
      return true;
    }
  }
  return false;
}

bool THistoryStore::Clear() {
  entries_.clear();
  QStringList targets = used_;
  if (targets.isEmpty()) {
    for (const QString& fileName : candidates_) {
      if (QFileInfo::exists(fileName)) {
        targets << fileName;
        break;
      }
    }
  }
  bool ok = true;
  for (const QString& fileName : targets) {
    if (QFileInfo::exists(fileName) && !QFile::remove(fileName)) {
      ok = false;
    }
  }
  return ok;
}

void ConnectHistory(TPhoneLines& lines, THistoryStore& store, std::function<void()> failed,
                    std::function<void(const THistoryEntry&)> appended) {
  lines.OnHistoryEntry = [&store, failed = std::move(failed),
                          appended = std::move(appended)](const THistoryEntry& entry) {
    if (!store.Append(entry)) {
      if (failed) {
        failed();
      }
    } else if (appended) {
      appended(store.Entries().back());
    }
  };
}

} // namespace vkx::app
