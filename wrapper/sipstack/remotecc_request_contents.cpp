/*
 * Turns the XML text of a remote call control request into a list of typed command objects. parse
 * loads the text, checks the root element, then hands each command element it knows to a reader
 * that fills one object from the element's children. The readers copy text into the command's own
 * strings, so the commands outlive the XML document, which is gone when parse returns.
 */
#include "remotecc_request_contents.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <strings.h>

namespace resip {

namespace {

bool SameNoCase(const char* a, const char* b) {
  return strcasecmp(a, b) == 0;
}

// Leading decimal digits of a text (0 without any), as the command fields read numbers.
long Number(const char* text) {
  return std::strtol(text, nullptr, 10);
}

// Children may come in any order; an absent one leaves the field's default, and a repeated one
// overwrites the earlier value.
std::shared_ptr<RemoteccRequestContents::Command> ReadForward(const pugi::xml_node& element) {
  auto command = std::make_shared<RemoteccRequestContents::CFwdAllUpdateCommand>();
  for (const pugi::xml_node& child : element.children()) {
    const std::string name = child.name();
    const char* text = child.child_value();
    if (name == "linenumber") {
      // Zero and negative numbers, like text without digits, end up as 0, so the cast never wraps:
      // "2" gives 2, "-3" gives 0.
      const long n = *text ? Number(text) : 0;
      command->lineNumber = n > 0 ? static_cast<unsigned>(n) : 0;
    } else if (name == "fwdaddress") {
      command->forwardAddress = text;
    } else if (name == "tovoicemail") {
      command->toVoicemail = SameNoCase(text, "on");
    }
  }
  return command;
}

std::shared_ptr<RemoteccRequestContents::Command> ReadStatusLine(const pugi::xml_node& element) {
  auto command = std::make_shared<RemoteccRequestContents::StatusLineUpdateReqCommand>();
  for (const pugi::xml_node& child : element.children()) {
    const std::string name = child.name();
    const char* text = child.child_value();
    if (name == "action") {
      // An empty action resets to 1 with no text, even after an earlier notify_display.
      command->action = 1;
      command->actionText.clear();
      if (*text) {
        command->actionText = text;
        command->action = SameNoCase(text, "notify_display") ? 0 : 1;
      }
    } else if (name == "dialogid") {
      if (!child.first_child() || child.first_child().type() != pugi::node_element) {
        continue; // a dialog id without parts changes nothing
      }
      // Cleared first so that a repeated dialogid naming only a callid does not keep the tags of
      // the one before.
      command->callId.clear();
      command->localTag.clear();
      command->remoteTag.clear();
      for (const pugi::xml_node& part : child.children()) {
        const std::string partName = part.name();
        if (partName == "callid") {
          command->callId = part.child_value();
        } else if (partName == "localtag") {
          command->localTag = part.child_value();
        } else if (partName == "remotetag") {
          command->remoteTag = part.child_value();
        }
      }
      command->hasDialogId = true;
    } else if (name == "statustext") {
      command->statusText = text;
    } else if (name == "displaytimeout") {
      command->displayTimeout = static_cast<int>(Number(text));
    } else if (name == "priority") {
      command->priority = static_cast<int>(Number(text));
    }
  }
  return command;
}

} // namespace

RemoteccRequestContents RemoteccRequestContents::parse(const std::string& text) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), pugi::parse_default);
  const pugi::xml_node root = document.document_element();
  // An empty document has a null root whose name reads as "", so it throws here too, as malformed
  // XML does.
  if (!result || std::string(root.name()) != "x-cisco-remotecc-request") {
    throw ParseException("Missing tag x-cisco-remotecc-request", __FILE__, __LINE__);
  }
  RemoteccRequestContents body;
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    const std::string name = child.name();
    if (name == "cfwdallupdate") {
      body.commands_.push_back(ReadForward(child));
    } else if (name == "statuslineupdatereq") {
      body.commands_.push_back(ReadStatusLine(child));
    }
  }
  // Commands keep their document order; the list is empty when the root holds none that is known.
  return body;
}

} // namespace resip
