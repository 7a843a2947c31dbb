/*
 * Reads a watcher information body into a version, a full or partial state and one list of
 * watchers per watched resource. The first accessor call reaches parse() through checkParsed().
 * parse() loads the XML, takes the namespace prefix from the root, checks the root's name and
 * attributes, then walks the children and has ReadWatcher turn watcher elements into records.
 * Missing required attributes and unknown enum words end the read with a ParseException from Fail,
 * while unknown elements are logged and skipped.
 */
#include "watcherinfo_contents.h"

#include "log.h"

namespace resip {

namespace {
constexpr const char* kUrn = "urn:ietf:params:xml:ns:watcherinfo";
constexpr const char* kLog = "watcherinfo";

// Splits an error in two: the detailed line, which may quote received text, goes to the debug log,
// and the fixed message goes into the exception. The caller passes its own __LINE__, since the
// macro used here would report this function. Being noreturn, it lets callers use the checked
// value right after the test.
[[noreturn]] void Fail(const std::string& logLine, const char* message, int line) {
  VKX_DEBUG(kLog, logLine);
  throw ParseException(message, __FILE__, line);
}

// The index of the matching word is cast straight to the enum, so the name table must follow the
// enum's declaration order. For example "waiting" is found at index 2 and becomes Status::Waiting.
// On false, out keeps its old value.
template <typename E>
bool Pick(const std::string& value, const char* const* names, int count, E& out) {
  for (int i = 0; i < count; ++i) {
    if (xml::SameNoCase(value, names[i])) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

WatcherinfoContents::Watcher ReadWatcher(const pugi::xml_node& element, const std::string& p) {
  // Both tables mirror Status and Event in the header word for word. A new enumerator needs its
  // word at the same position and a higher count in the Pick calls below, otherwise the new word
  // is rejected.
  static const char* const statuses[] = {"pending", "active", "waiting", "terminated"};
  static const char* const events[] = {"subscribe", "approved", "deactivated", "probation",
                                       "rejected",  "timeout",  "giveup",      "noresource"};
  const std::string name = element.name();
  WatcherinfoContents::Watcher watcher;
  watcher.displayName = element.attribute((p + "display-name").c_str()).value();
  const pugi::xml_attribute status = element.attribute((p + "status").c_str());
  if (!status) {
    Fail("Missing required " + name + " attribute " + p + "status",
         "Missing required watcher::status attribute", __LINE__);
  }
  if (!Pick(status.value(), statuses, 4, watcher.status)) {
    Fail("Invalid value for " + name + "::" + p + "status attribute: " + status.value(),
         "Invalid watcher::status attribute", __LINE__);
  }
  const pugi::xml_attribute event = element.attribute((p + "event").c_str());
  if (!event) {
    Fail("Missing required " + name + " attribute " + p + "event",
         "Missing required watcher::event attribute", __LINE__);
  }
  if (!Pick(event.value(), events, 8, watcher.event)) {
    Fail("Invalid value for " + name + "::" + p + "event attribute: " + event.value(),
         "Invalid watcher::event attribute", __LINE__);
  }
  // An absent attribute yields an empty string here, which converts to 0, so expiration and
  // duration-subscribed are optional without a separate test.
  watcher.expiration = xml::Unsigned(element.attribute((p + "expiration").c_str()).value());
  const pugi::xml_attribute id = element.attribute((p + "id").c_str());
  if (!id) {
    Fail("Missing required " + name + " attribute " + p + "id",
         "Missing required watcher::id attribute", __LINE__);
  }
  watcher.id = id.value();
  watcher.durationSubscribed =
      xml::Unsigned(element.attribute((p + "duration-subscribed").c_str()).value());
  // An element without children keeps the default-constructed uri and is still accepted.
  if (xml::HasText(element)) {
    const std::string text = xml::Text(element);
    try {
      watcher.uri = Uri(text);
    } catch (const BaseException&) {
      // The text is logged here because this is the last place that knows it; the bare throw
      // passes the original exception on with its own type.
      VKX_DEBUG(kLog, "Invalid uri in " << name << ": " << text);
      throw;
    }
  }
  return watcher;
}
} // namespace

const Mime& WatcherinfoContents::getStaticType() {
  // Built on the first call, so a contents object constructed during static initialisation already
  // finds a finished type.
  static const Mime type("application", "watcherinfo+xml");
  return type;
}

// Runs once per object. Fields are assigned as they are read, so after an exception version_ and
// state_ hold whatever was set before the failing check.
void WatcherinfoContents::parse() {
  pugi::xml_document document;
  xml::Load(document, rawText(), "watcherinfo");
  const pugi::xml_node root = document.document_element();
  // With a root that declares xmlns:wi for this URN, p is "wi:" and the root must be named
  // "wi:watcherinfo"; with a plain xmlns, p is empty. Element names are compared with case, the
  // state and status words without.
  const std::string p = xml::NamespacePrefix(root, kUrn);
  if (root.name() != p + "watcherinfo") {
    Fail("No " + p + "watcherinfo tag", "No watcherinfo tag", __LINE__);
  }
  const pugi::xml_attribute version = root.attribute((p + "version").c_str());
  if (!version) {
    Fail("No " + p + "version attribute", "No version attribute", __LINE__);
  }
  // The conversion is lenient: text without leading digits gives version 0 instead of an error.
  version_ = xml::Signed(version.value());
  const pugi::xml_attribute state = root.attribute((p + "state").c_str());
  if (!state) {
    Fail("No " + p + "state attribute", "No state attribute", __LINE__);
  }
  if (xml::SameNoCase(state.value(), "full")) {
    state_ = State::Full;
  } else if (xml::SameNoCase(state.value(), "partial")) {
    state_ = State::Partial;
  } else {
    Fail("Unknown " + p + "state value: " + state.value(), "Unknown state attribute", __LINE__);
  }
  for (const pugi::xml_node& child : root.children()) {
    if (!xml::IsElement(child)) {
      continue;
    }
    const std::string name = child.name();
    if (name != p + "watcher-list") {
      VKX_DEBUG(kLog, "Ignoring unsupported tag " << name);
      continue;
    }
    // The list is filled locally and moved into lists_ after its last watcher. A bad watcher
    // therefore drops its whole list, while the lists finished earlier stay.
    WatcherList list;
    const pugi::xml_attribute resource = child.attribute((p + "resource").c_str());
    if (!resource) {
      Fail("Required attribute " + p + "resource is missing", "Missing required resource attribute",
           __LINE__);
    }
    try {
      list.resource = Uri(resource.value());
    } catch (const BaseException&) {
      VKX_DEBUG(kLog, "Invalid uri in resource attribute: " << resource.value());
      throw;
    }
    const pugi::xml_attribute package = child.attribute((p + "package").c_str());
    if (!package) {
      Fail("Required attribute " + p + "package is missing", "Missing required package attribute",
           __LINE__);
    }
    list.package = package.value();
    for (const pugi::xml_node& w : child.children()) {
      if (!xml::IsElement(w)) {
        continue;
      }
      // Unknown elements inside a list are passed over, so an extended document still yields its
      // known watchers.
      if (std::string(w.name()) != p + "watcher") {
        VKX_DEBUG(kLog, "Ignoring unrecognized tag " << w.name() << " in " << name);
        continue;
      }
      list.watchers.push_back(ReadWatcher(w, p));
    }
    lists_.push_back(std::move(list));
  }
}

} // namespace resip
