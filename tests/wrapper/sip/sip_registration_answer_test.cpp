// The bounds put on a registrar's times before the stack schedules its refresh from them: the
// answer the stack then reads names bounded times, and keeps naming them once the routine that
// bounded them has returned and its stack frame is reused.
#include "registration_answer.h"

#include <gtest/gtest.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_util.h>

#include <cstring>
#include <string>

namespace {

// A 200 to REGISTER as the stack's transport hands it over, parsed by the stack's own parser.
class ReadAnswer {
public:
  explicit ReadAnswer(const std::string& text)
      : msg_(msg_make(sip_default_mclass(), 0, text.data(), text.size())) {}
  ~ReadAnswer() { msg_destroy(msg_); }
  ReadAnswer(const ReadAnswer&) = delete;
  ReadAnswer& operator=(const ReadAnswer&) = delete;
  msg_t* msg() const { return msg_; }
  sip_t* sip() const { return msg_ ? sip_object(msg_) : nullptr; }

private:
  msg_t* msg_;
};

std::string Answer(const std::string& contactParams, const std::string& fields) {
  const std::string text = "SIP/2.0 200 OK\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKreg\r\n"
                           "From: <sip:alice@127.0.0.1>;tag=a\r\n"
                           "To: <sip:alice@127.0.0.1>;tag=r\r\n"
                           "Call-ID: reg-1\r\n"
                           "CSeq: 2 REGISTER\r\n"
                           "Contact: <sip:alice@127.0.0.1:5060;transport=UDP>" +
                           contactParams + "\r\n" + fields + "Content-Length: 0\r\n\r\n";
  return text;
}

// Writes over the stack below the caller's frame, where a routine it called just now kept its
// locals.
__attribute__((noinline)) void ReuseTheStack() {
  volatile char scratch[16384];
  for (std::size_t i = 0; i < sizeof scratch; ++i) {
    scratch[i] = '7';
  }
}

TEST(RegistrationAnswer, TheStackReadsTheBoundedTimesAfterTheBoundingReturned) {
  struct Case {
    const char* name;
    const char* contactParams;
    const char* fields;
    unsigned long expected; // what the stack reads as the contact's time
  };
  // A contact's time out of bounds is dropped: the stack takes the header's (bounded) or, with
  // none, the time our REGISTER asked for (70 here).
  const Case cases[] = {
      {"two seconds", ";expires=2", "Expires: 2\r\n", resip::RegistrationAnswer::kMinSeconds},
      {"top of the range", ";expires=4294967295", "Expires: 300\r\n", 300},
      {"beyond the range", ";expires=99999999999999999999", "", 70},
      {"within the bounds", ";expires=300", "", 300},
      {"header only", "", "Expires: 4294967295\r\n", resip::RegistrationAnswer::kMaxSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAnswer answer(Answer(c.contactParams, c.fields));
    ASSERT_NE(answer.sip(), nullptr);
    ASSERT_NE(answer.sip()->sip_contact, nullptr);
    resip::RegistrationAnswer::Bound(answer.msg());
    ReuseTheStack();
    const sip_t* sip = answer.sip();
    // What the stack's refresh is scheduled from (70 standing for the time our REGISTER asked
    // for, which the stack takes when the answer names none).
    EXPECT_EQ(sip_contact_expires(sip->sip_contact, sip->sip_expires, nullptr, 70, sip_now()),
              c.expected);
    // The contact's own time, where it stays, reads as written.
    if (std::string(c.contactParams) == ";expires=300") {
      ASSERT_NE(sip->sip_contact->m_expires, nullptr);
      EXPECT_STREQ(sip->sip_contact->m_expires, "300");
    } else {
      EXPECT_EQ(sip->sip_contact->m_expires, nullptr);
    }
  }
}

} // namespace
