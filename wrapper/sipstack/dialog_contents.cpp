/*
 * Turns a dialog-info XML body into the fields of DialogContents. parse() loads the text, finds
 * the prefix the root uses for the namespace, checks the root, then passes each dialog element to
 * ReadDialog, which hands the two parties to ReadParticipant. The prefix travels down as the
 * argument p, because names are matched as whole strings. Failures are graded: a wrong root or a
 * missing entity throws, a dialog without an id is left out, and a nested address that cannot be
 * built only leaves its own optional empty.
 */
#include "dialog_contents.h"

namespace resip {

namespace {
constexpr const char* kUrn = "urn:ietf:params:xml:ns:dialog-info";

// Yields nothing when the element has no text or when building the Uri throws a BaseException, so
// one bad address does not end the parse of the whole document.
std::optional<NameAddr> ReadNameAddr(const pugi::xml_node& element, const std::string& p) {
  const std::string display = element.attribute((p + "display-name").c_str()).value();
  if (!xml::HasText(element)) {
    return std::nullopt;
  }
  try {
    NameAddr address{Uri(xml::Text(element))};
    if (!display.empty()) {
      address.displayName() = display;
    }
    return address;
  } catch (const BaseException&) {
    return std::nullopt;
  }
}

// Yields nothing for an element without child nodes; otherwise a Participant comes back even if no
// child was recognised.
std::optional<DialogContents::Participant> ReadParticipant(const pugi::xml_node& element,
                                                           const std::string& p) {
  if (!element.first_child()) {
    return std::nullopt;
  }
  DialogContents::Participant participant;
  for (const pugi::xml_node& child : element.children()) {
    if (!xml::IsElement(child)) {
      continue;
    }
    const std::string name = child.name();
    if (name == p + "identity") {
      // A second identity replaces the first, even with nothing when its own URI cannot be read.
      participant.identity = ReadNameAddr(child, p);
    } else if (name == p + "target") {
      const pugi::xml_attribute uri = child.attribute((p + "uri").c_str());
      // The first target that could be built stays. One whose URI threw left the optional empty,
      // so a later target element can still fill it.
      if (participant.target || !uri) {
        continue;
      }
      try {
        DialogContents::Target target{Uri(uri.value()), {}};
        const std::string paramName = p + "param"; // the range keeps a pointer to it
        for (const pugi::xml_node& param : child.children(paramName.c_str())) {
          const pugi::xml_attribute pname = param.attribute((p + "pname").c_str());
          if (pname) {
            // emplace keeps the first value of a repeated pname, and a param without pval gets an
            // empty string.
            target.params.emplace(pname.value(), param.attribute((p + "pval").c_str()).value());
          }
        }
        // Assigned last, so a throw above never leaves a half-filled target.
        participant.target = std::move(target);
      } catch (const BaseException&) {
        // the participant stays without target
      }
    } else if (name == p + "session-description") {
      const pugi::xml_attribute type = child.attribute((p + "type").c_str());
      if (type) {
        participant.sessionDescription =
            DialogContents::SessionDescription{type.value(), xml::Text(child)};
      }
    } else if (name == p + "cseq") {
      if (xml::HasText(child)) {
        participant.cseq = xml::Unsigned(xml::Text(child));
      }
    }
  }
  return participant;
}

// The table index is cast straight to the enum, so the names must keep the order of
// DialogContents::Event: "local-bye" is at index 3 and LocalBye has the value 3. The loop bound
// must match the table's length. A value not in the table gives Other.
DialogContents::Event EventOf(const std::string& value) {
  static const char* const names[] = {"cancelled",  "rejected", "replaced", "local-bye",
                                      "remote-bye", "error",    "timeout"};
  for (int i = 0; i < 7; ++i) {
    if (xml::SameNoCase(value, names[i])) {
      return static_cast<DialogContents::Event>(i);
    }
  }
  return DialogContents::Event::Other;
}

// Works as EventOf does, on the order of DialogState: "confirmed" is at index 3, the value of
// Confirmed.
DialogContents::DialogState StateOf(const std::string& value) {
  static const char* const names[] = {"trying", "proceeding", "early", "confirmed", "terminated"};
  for (int i = 0; i < 5; ++i) {
    if (xml::SameNoCase(value, names[i])) {
      return static_cast<DialogContents::DialogState>(i);
    }
  }
  return DialogContents::DialogState::Other;
}

// False when the dialog element is left out (no id, or an unknown direction).
bool ReadDialog(const pugi::xml_node& element, const std::string& p,
                DialogContents::Dialog& dialog) {
  const pugi::xml_attribute id = element.attribute((p + "id").c_str());
  if (!id) {
    return false;
  }
  dialog.id = id.value();
  if (const auto a = element.attribute((p + "call-id").c_str())) {
    dialog.callId = a.value();
  }
  if (const auto a = element.attribute((p + "local-tag").c_str())) {
    dialog.localTag = a.value();
  }
  if (const auto a = element.attribute((p + "remote-tag").c_str())) {
    dialog.remoteTag = a.value();
  }
  // Without this attribute the direction stays None and the dialog is kept.
  if (const auto a = element.attribute((p + "direction").c_str())) {
    if (xml::SameNoCase(a.value(), "initiator")) {
      dialog.direction = DialogContents::Direction::Initiator;
    } else if (xml::SameNoCase(a.value(), "recipient")) {
      dialog.direction = DialogContents::Direction::Recipient;
    } else {
      // The fields read so far stay filled, so the caller must discard the dialog on false.
      return false;
    }
  }
  for (const pugi::xml_node& child : element.children()) {
    if (!xml::IsElement(child)) {
      continue;
    }
    const std::string name = child.name();
    if (name == p + "state") {
      // The event and the code are taken even when the element has no text; only the state itself
      // needs text.
      if (const auto a = child.attribute((p + "event").c_str())) {
        dialog.event = EventOf(a.value());
      }
      if (const auto a = child.attribute((p + "code").c_str())) {
        dialog.code = xml::Unsigned(a.value());
      }
      if (xml::HasText(child)) {
        dialog.stateText = xml::Text(child);
        dialog.state = StateOf(dialog.stateText);
      }
    } else if (name == p + "replaces") {
      const std::string callId = child.attribute((p + "call-id").c_str()).value();
      const std::string local = child.attribute((p + "local-tag").c_str()).value();
      const std::string remote = child.attribute((p + "remote-tag").c_str()).value();
      // An absent attribute reads as an empty string, so this one test covers both absent and
      // empty parts.
      if (!callId.empty() && !local.empty() && !remote.empty()) {
        dialog.replaces = DialogContents::Replaces{callId, local, remote};
      }
    } else if (name == p + "referred-by") {
      dialog.referredBy = ReadNameAddr(child, p);
    } else if (name == p + "local") {
      dialog.local = ReadParticipant(child, p);
    } else if (name == p + "remote") {
      dialog.remote = ReadParticipant(child, p);
    } else if (name == p + "route-set") {
      // A named string for the same reason as paramName above: it must outlive the loop.
      const std::string hopName = p + "hop";
      for (const pugi::xml_node& hop : child.children(hopName.c_str())) {
        if (xml::HasText(hop)) {
          dialog.routeSet.push_back(xml::Text(hop));
        }
      }
    }
  }
  return true;
}
} // namespace

const Mime& DialogContents::getStaticType() {
  static const Mime type("application", "dialog-info+xml");
  return type;
}

void DialogContents::parse() {
  pugi::xml_document document;
  xml::Load(document, rawText(), "dialog-info");
  const pugi::xml_node root = document.document_element();
  const std::string p = xml::NamespacePrefix(root, kUrn);
  // The prefix carries its own colon: a root named "di:dialog-info" passes only when p is "di:".
  if (root.name() != p + "dialog-info") {
    throw ParseException("Missing tag", __FILE__, __LINE__);
  }
  version_ = xml::Unsigned(root.attribute((p + "version").c_str()).value());
  // Any other value, or no attribute at all, counts as Full.
  state_ = xml::SameNoCase(root.attribute((p + "state").c_str()).value(), "partial")
               ? State::Partial
               : State::Full;
  const pugi::xml_attribute entity = root.attribute((p + "entity").c_str());
  // version_ and state_ are already set when this throws.
  if (!entity) {
    throw ParseException("Missing attribute", __FILE__, __LINE__);
  }
  // Nothing catches here, so an entity the Uri constructor refuses ends the parse, unlike the
  // nested addresses.
  entity_ = Uri(entity.value());
  const std::string dialogName = p + "dialog";
  for (const pugi::xml_node& child : root.children(dialogName.c_str())) {
    Dialog dialog;
    if (ReadDialog(child, p, dialog)) {
      // The key is copied before the move empties dialog.id: emplace takes references, and the
      // pair built from them initialises its key first.
      dialogs_.emplace(dialog.id, std::move(dialog)); // the first of one id stays
    }
  }
}

} // namespace resip
