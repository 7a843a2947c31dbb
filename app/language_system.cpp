#include "language_system.h"

#include "log_service.h"

#include <QAction>
#include <QFile>

// Resources of a static library are registered by name, outside any namespace.
static void InitLanguageResources() {
  Q_INIT_RESOURCE(languages);
}

namespace vkx::app {

namespace {

struct LanguageRow {
  const char* code;
  const char* caption;
};

// List order is also the order of the language menu and of the options' language list.
constexpr LanguageRow kLanguages[] = {
    {"en", "English"},    {"de", "Deutsch"},   {"es", "Español"}, {"fr", "Français"},
    {"nl", "Nederlands"}, {"pt", "Português"}, {"ru", "Русский"}, {"jp", "日本語"},
    {"it", "Italiano"},   {"pl", "Polski"},    {"hu", "Magyar"},  {"zh", "中文（简体）"},
    {"hr", "Hrvatski"},   {"no", "Norske"}};

constexpr int kInitialLanguage = 7; // Japanese

} // namespace

TLanguage::TLanguage(QString code, QString caption, QString resource)
    : code_(std::move(code)), caption_(std::move(caption)), resource_(std::move(resource)) {
  menu_item_ = new QAction(caption_);
  menu_item_->setCheckable(true);
  menu_item_->setData(QVariant::fromValue(static_cast<void*>(this)));
}

TLanguage::~TLanguage() {
  delete menu_item_;
}

QByteArray TLanguage::DocumentText() const {
  QFile file(resource_);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return file.readAll();
}

TLanguageSystem::TLanguageSystem(TLogSystem* log) : log_(log) {
  InitLanguageResources();
  for (const LanguageRow& row : kLanguages) {
    const QString code = QString::fromUtf8(row.code);
    languages_.push_back(std::make_unique<TLanguage>(
        code, QString::fromUtf8(row.caption), QStringLiteral(":/languages/%1.xml").arg(code)));
    TLanguage* language = languages_.back().get();
    QObject::connect(language->MenuItem(), &QAction::triggered,
                     [this, language] { LanguageMenuClick(language->MenuItem()); });
  }
  SetLanguage(languages_[kInitialLanguage].get());
}

TLanguageSystem::~TLanguageSystem() = default;

QString TLanguageSystem::GetText(const char* key) const {
  if (!loaded_) {
    return {};
  }
  const auto it = texts_.find(key ? std::string_view(key) : std::string_view());
  return it != texts_.end() ? it->second : QString();
}

bool TLanguageSystem::SetLanguage(TLanguage* language) {
  if (!language || language == current_) {
    return false;
  }
  loaded_ = false;
  texts_.clear();
  // The document is needed only while its texts are read out: kept, it held about three times
  // the file's size for the life of the program.
  pugi::xml_document document;
  const QByteArray text = language->DocumentText();
  const pugi::xml_parse_result result =
      text.isEmpty() ? pugi::xml_parse_result{}
                     : document.load_buffer(text.constData(), static_cast<std::size_t>(text.size()),
                                            pugi::parse_default, pugi::encoding_utf8);
  if (!result || !document.document_element()) {
    Log(log_,
        QStringLiteral("Cannot load language. ") +
            (text.isEmpty() ? QStringLiteral("document %1 is missing").arg(language->Code())
                            : QString::fromUtf8(result.description())),
        0);
    return false;
  }
  for (const pugi::xml_node node : document.document_element().child("texts").children()) {
    if (node.type() == pugi::node_element) {
      texts_.try_emplace(node.name(), QString::fromUtf8(node.text().get()));
    }
  }
  loaded_ = true;
  language->MenuItem()->setChecked(true);
  ApplyToAll();
  if (current_) {
    current_->MenuItem()->setChecked(false);
  }
  current_ = language;
  language->MenuItem()->setChecked(true);
  current_caption_ = language->Caption();
  return true;
}

bool TLanguageSystem::SetLanguageByName(const QString& name) {
  bool result = false;
  for (const auto& language : languages_) {
    if (language->Caption() == name) {
      result = SetLanguage(language.get());
    }
  }
  return result;
}

bool TLanguageSystem::ApplyToAll() {
  if (loaded_) {
    // A routine may register or unregister others; walk by index over a stable snapshot.
    const std::vector<TApplyLanguageClass> snapshot = callbacks_;
    for (const auto& callback : snapshot) {
      callback(*this);
    }
  }
  return true;
}

void TLanguageSystem::RemoveCallback(const void* object, const std::array<char, 16>& code) {
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->Matches(object, code)) {
      callbacks_.erase(it);
      return;
    }
  }
}

void TLanguageSystem::LanguageMenuClick(QAction* sender) {
  if (!sender) {
    return;
  }
  for (const auto& language : languages_) {
    if (language->MenuItem() == sender) {
      SetLanguage(language.get());
      return;
    }
  }
}

void ReplaceTextParam(int index, const QString& value, QString& text) {
  // The one-digit names, all the texts use, are spelt on the stack: the refresh fills the idle
  // state line this way twice a second.
  if (index >= 0 && index <= 9) {
    const QChar name[2] = {QLatin1Char('%'), QChar(char16_t(u'0' + index))};
    text.replace(name, 2, value.constData(), value.size());
    return;
  }
  text.replace(QLatin1Char('%') + QString::number(index), value);
}

} // namespace vkx::app
