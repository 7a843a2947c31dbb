// TLanguageSystem: every user-visible text by its lower-case text key in the current language.
// Owns the 14 built-in language documents, keeps one loaded, lets forms and objects register a
// routine that re-applies their texts whenever the language changes, and offers one radio menu
// item per language.
#pragma once

#include <QString>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QAction;

namespace vkx::app {

class TLogSystem;
class TLanguageSystem;

// One language: its document, display name, two-letter code and menu item.
class TLanguage {
public:
  TLanguage(QString code, QString caption, QString resource);
  ~TLanguage();
  TLanguage(const TLanguage&) = delete;
  TLanguage& operator=(const TLanguage&) = delete;

  const QString& Code() const { return code_; }
  const QString& Caption() const { return caption_; }
  // The document's text (UTF-8), read from the program's resources.
  QByteArray DocumentText() const;
  QAction* MenuItem() const { return menu_item_; }

private:
  QString code_;
  QString caption_;
  QString resource_;
  QAction* menu_item_ = nullptr;
};

// A registered apply-language routine: a method and the object it is called on.
class TApplyLanguageClass {
public:
  using Method = std::function<void(TLanguageSystem&)>;
  TApplyLanguageClass(const void* object, std::array<char, 16> code, Method method)
      : object_(object), code_(code), method_(std::move(method)) {}
  bool Matches(const void* object, const std::array<char, 16>& code) const {
    return object_ == object && code_ == code;
  }
  void operator()(TLanguageSystem& system) const { method_(system); }

private:
  const void* object_;
  std::array<char, 16> code_;
  Method method_;
};

class TLanguageSystem {
public:
  explicit TLanguageSystem(TLogSystem* log);
  ~TLanguageSystem();
  TLanguageSystem(const TLanguageSystem&) = delete;
  TLanguageSystem& operator=(const TLanguageSystem&) = delete;

  // The text of `key` in the current document; empty when none is loaded or the key is absent.
  QString GetText(const char* key) const;
  QString GetText(const QString& key) const { return GetText(key.toUtf8().constData()); }

  bool SetLanguage(TLanguage* language);
  bool SetLanguageByName(const QString& name);

  template <typename T> void RegisterApplyLanguage(T* object, void (T::*method)(TLanguageSystem&)) {
    callbacks_.emplace_back(object, CodeOf(method),
                            [object, method](TLanguageSystem& s) { (object->*method)(s); });
    callbacks_.back()(*this);
  }
  template <typename T>
  void UnregisterApplyLanguage(T* object, void (T::*method)(TLanguageSystem&)) {
    RemoveCallback(object, CodeOf(method));
  }
  bool ApplyToAll();

  // The click handler of the language menu items.
  void LanguageMenuClick(QAction* sender);

  const std::vector<std::unique_ptr<TLanguage>>& Languages() const { return languages_; }
  TLanguage* CurrentLanguage() const { return current_; }
  const QString& CurrentCaption() const { return current_caption_; }
  void SetCurrentCaption(const QString& caption) { current_caption_ = caption; }
  bool Loaded() const { return loaded_; }

private:
  template <typename M> static std::array<char, 16> CodeOf(M method) {
    static_assert(sizeof(M) <= 16);
    std::array<char, 16> code{};
    std::memcpy(code.data(), &method, sizeof(M));
    return code;
  }
  void RemoveCallback(const void* object, const std::array<char, 16>& code);

  TLogSystem* log_;
  bool loaded_ = false;
  std::vector<TApplyLanguageClass> callbacks_;
  // The loaded document's texts by key (the first of a key counts), read once when it loads:
  // the windows ask for texts many times a second.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, QString, KeyHash, std::equal_to<>> texts_;
  std::vector<std::unique_ptr<TLanguage>> languages_;
  TLanguage* current_ = nullptr;
  QString current_caption_;
};

// Replaces every "%<index>" in `text` by `value`.
void ReplaceTextParam(int index, const QString& value, QString& text);

} // namespace vkx::app
