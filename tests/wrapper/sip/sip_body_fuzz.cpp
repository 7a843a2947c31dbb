// libFuzzer target for the message-body readers: the first byte picks the MIME type, the rest
// is the body text as a received message would carry it. Every field a handler reads is read.
#include "body_registry.h"
#include "contents.h"
#include "dialog_contents.h"
#include "is_composing_contents.h"
#include "kpml_request_contents.h"
#include "message_waiting_contents.h"
#include "watcherinfo_contents.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const types[] = {
      "application/dialog-info+xml",        "application/watcherinfo+xml",
      "application/kpml-request+xml",       "application/im-iscomposing+xml",
      "application/simple-message-summary", "application/dtmf-relay"};
  if (size == 0) {
    return 0;
  }
  resip::RegisterBodyTypes();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    auto body = resip::ContentsFactory::create(resip::Mime::parse(types[data[0] % 6]), text);
    try {
      if (auto* d = dynamic_cast<resip::DialogContents*>(body.get())) {
        for (const auto& [id, dialog] : d->dialogs()) {
          (void)dialog.routeSet.size();
        }
      } else if (auto* w = dynamic_cast<resip::WatcherinfoContents*>(body.get())) {
        (void)w->watcherLists();
      } else if (auto* k = dynamic_cast<resip::KpmlRequestContents*>(body.get())) {
        (void)k->regexes();
      } else if (auto* c = dynamic_cast<resip::IsComposingContents*>(body.get())) {
        (void)c->state();
      } else if (auto* m = dynamic_cast<resip::MessageWaitingContents*>(body.get())) {
        (void)m->counts("voice-message");
      }
    } catch (const resip::BaseException&) {
    }
    (void)body->clone();
    (void)body->getBodyData();
  } catch (const resip::BaseException&) {
  }
  return 0;
}
