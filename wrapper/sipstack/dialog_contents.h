// application/dialog-info+xml (RFC 4235): the dialogs a watched address has and their states,
// as NOTIFYs of the "dialog" event package report them. Received only: the writer writes
// nothing.
#pragma once

#include "uri.h"
#include "xml_contents.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace resip {

// Each accessor calls checkParsed() before it returns a field that parse() fills; a new accessor
// must do the same or it may return the defaults below.
class DialogContents final : public LazyContents {
public:
  enum class State { Full = 0, Partial = 1 };
  enum class Direction { Initiator = 0, Recipient = 1, None = 2 };
  // StateOf casts a table index to this type, so a new or moved enumerator needs the same change
  // in its table, with Other kept after the named ones.
  enum class DialogState { Trying, Proceeding, Early, Confirmed, Terminated, Other };
  // Tied in the same way to the table in EventOf.
  enum class Event { Cancelled, Rejected, Replaced, LocalBye, RemoteBye, Error, Timeout, Other };

  struct Replaces {
    std::string callId;
    std::string localTag;
    std::string remoteTag;
  };
  struct Target {
    Uri uri;
    std::map<std::string, std::string> params;
  };
  struct SessionDescription {
    std::string type;
    std::string body;
  };
  struct Participant {
    std::optional<NameAddr> identity;
    std::optional<Target> target;
    // Stays 0 when the cseq element is absent or has no text.
    int cseq = 0;
    std::optional<SessionDescription> sessionDescription;
  };
  struct Dialog {
    std::string id;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    Direction direction = Direction::None;
    DialogState state = DialogState::Other;
    // The state as it was sent, which still tells what arrived when state is Other.
    std::string stateText;
    Event event = Event::Other;
    int code = 0;
    // Set only when the call id and both tags are present and not empty.
    std::optional<Replaces> replaces;
    std::optional<NameAddr> referredBy;
    std::optional<Participant> local;
    std::optional<Participant> remote;
    std::vector<std::string> routeSet;
  };

  DialogContents() : LazyContents(getStaticType()) {}
  explicit DialogContents(const std::string& raw) : LazyContents(getStaticType(), raw) {}
  static const Mime& getStaticType();

  State state() const {
    checkParsed();
    return state_;
  }
  int version() const {
    checkParsed();
    return version_;
  }
  const std::optional<Uri>& entity() const {
    checkParsed();
    return entity_;
  }
  // Keyed by dialog id, so iteration follows the order of the ids, not that of the document.
  const std::map<std::string, Dialog>& dialogs() const {
    checkParsed();
    return dialogs_;
  }

  std::unique_ptr<Contents> clone() const override {
    checkParsed();
    return std::make_unique<DialogContents>(*this);
  }
  std::string getBodyData() const override { return std::string(); }

private:
  // Adds to dialogs_ without clearing it, so it relies on running once per object.
  void parse() override;

  State state_ = State::Full;
  int version_ = 0;
  std::optional<Uri> entity_;
  std::map<std::string, Dialog> dialogs_;
};

} // namespace resip
