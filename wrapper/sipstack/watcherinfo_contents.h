// application/watcherinfo+xml (RFC 3857/3858): who watches a presentity and in which state
// each watcher's subscription is, as NOTIFYs of "presence.winfo" report it. Received only: the
// writer writes nothing.
#pragma once

#include "uri.h"
#include "xml_contents.h"

#include <memory>
#include <string>
#include <vector>

namespace resip {

class WatcherinfoContents final : public LazyContents {
public:
  enum class State { Full = 0, Partial = 1 };
  enum class Status { Pending, Active, Waiting, Terminated };
  enum class Event {
    Subscribe,
    Approved,
    Deactivated,
    Probation,
    Rejected,
    Timeout,
    Giveup,
    NoResource
  };

  struct Watcher {
    Uri uri;
    std::string displayName;
    Status status = Status::Pending;
    Event event = Event::Subscribe;
    int expiration = 0; // 0 when absent
    std::string id;
    int durationSubscribed = 0; // 0 when absent
  };
  struct WatcherList {
    Uri resource;
    std::string package;
    std::vector<Watcher> watchers;
  };

  WatcherinfoContents() : LazyContents(getStaticType()) {}
  explicit WatcherinfoContents(const std::string& raw) : LazyContents(getStaticType(), raw) {}
  static const Mime& getStaticType();

  int version() const {
    checkParsed();
    return version_;
  }
  State state() const {
    checkParsed();
    return state_;
  }
  const std::vector<WatcherList>& watcherLists() const {
    checkParsed();
    return lists_;
  }

  std::unique_ptr<Contents> clone() const override {
    checkParsed();
    return std::make_unique<WatcherinfoContents>(*this);
  }
  std::string getBodyData() const override { return std::string(); }

private:
  void parse() override;

  int version_ = 0;
  State state_ = State::Full;
  std::vector<WatcherList> lists_;
};

} // namespace resip
