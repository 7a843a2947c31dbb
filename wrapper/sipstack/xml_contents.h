// What the XML bodies share: the raw text of a received body, read once on first access
// (a failed read raises ParseException that one time and keeps what was read before it), and
// the reading conventions: pugixml without entity expansion (a DOCTYPE is skipped, entity
// references other than the five predefined ones stay literal text), a bounded input size, the
// namespace prefix taken from the root's declaration of the format's URN, element text as the
// text of the first child, and the lenient number conversions.
#pragma once

#include "contents.h"

#include <pugixml.hpp>

#include <cstddef>
#include <string>

namespace resip {

class LazyContents : public Contents {
public:
  // Bodies larger than this are refused unread.
  static constexpr std::size_t kMaxBodySize = std::size_t{8} << 20;

  explicit LazyContents(Mime type) : Contents(std::move(type)), parseState_(Parsed) {}
  LazyContents(Mime type, std::string raw)
      : Contents(std::move(type)), raw_(std::move(raw)), parseState_(Unparsed) {}
  const std::string& rawText() const { return raw_; }

protected:
  // Reads the raw text into the fields once; later calls do nothing.
  void checkParsed() const;
  virtual void parse() = 0;

private:
  enum ParseState { Unparsed, Parsing, Parsed };
  std::string raw_;
  mutable ParseState parseState_;
};

namespace xml {

// Loads `text`; throws ParseException (context `context`) when it is too large or not XML.
void Load(pugi::xml_document& document, const std::string& text, const char* context);
// "x:" for a root attribute xmlns:x="urn", "" for a plain xmlns or none.
std::string NamespacePrefix(const pugi::xml_node& root, const char* urn);
bool HasText(const pugi::xml_node& element);
// The text of the first child: empty when that child is an element or there is none.
std::string Text(const pugi::xml_node& element);
bool IsElement(const pugi::xml_node& node);
// Leading blanks, optional '+', decimal digits; a '-' gives 0 (unsigned) or negates (signed).
int Unsigned(const std::string& text);
int Signed(const std::string& text);
bool SameNoCase(const std::string& a, const std::string& b);
// The five markup characters as entities, every other byte unchanged.
std::string Escape(const std::string& text);

} // namespace xml

} // namespace resip
