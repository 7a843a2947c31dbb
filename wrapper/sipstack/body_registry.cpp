/*
 * Fills the contents factory with one creator per body type, keyed by the type the class itself
 * reports. Each creator receives the body text and returns a new object that the caller owns. A
 * new body class needs its own entry here.
 */
#include "body_registry.h"

#include "contents.h"
#include "dialog_contents.h"
#include "is_composing_contents.h"
#include "kpml_request_contents.h"
#include "kpml_response_contents.h"
#include "message_waiting_contents.h"
#include "watcherinfo_contents.h"

#include <mutex>

namespace resip {

void RegisterBodyTypes() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until all the types are registered. If a
  // registration throws, the flag stays unset and the next call runs the list again.
  std::call_once(once, [] {
    // The XML bodies keep their text and are read on first access.
    ContentsFactory::registerType(DtmfRelayContents::getStaticType(), [](const std::string& b) {
      return std::make_unique<DtmfRelayContents>(b);
    });
    ContentsFactory::registerType(DialogContents::getStaticType(), [](const std::string& b) {
      return std::make_unique<DialogContents>(b);
    });
    ContentsFactory::registerType(WatcherinfoContents::getStaticType(), [](const std::string& b) {
      return std::make_unique<WatcherinfoContents>(b);
    });
    ContentsFactory::registerType(KpmlRequestContents::getStaticType(), [](const std::string& b) {
      return std::make_unique<KpmlRequestContents>(b);
    });
    ContentsFactory::registerType(KpmlResponseContents::getStaticType(), [](const std::string& b) {
      // This class and IsComposingContents are built from incoming text by their static received
      // function, not by passing the text to a constructor.
      return std::make_unique<KpmlResponseContents>(KpmlResponseContents::received(b));
    });
    ContentsFactory::registerType(IsComposingContents::getStaticType(), [](const std::string& b) {
      return std::make_unique<IsComposingContents>(IsComposingContents::received(b));
    });
    ContentsFactory::registerType(
        MessageWaitingContents::getStaticType(),
        [](const std::string& b) { return std::make_unique<MessageWaitingContents>(b); });
  });
}

} // namespace resip
