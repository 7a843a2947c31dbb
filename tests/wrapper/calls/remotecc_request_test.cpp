// Reading the remote call control body: the commands the SIP user agent acts upon, and bodies
// that are not such a request.
#include "remotecc_request_contents.h"

#include <gtest/gtest.h>

namespace {

using resip::RemoteccRequestContents;

TEST(RemoteccRequest, ReadsForwardAndStatusLineCommandsInOrder) {
  const auto body = RemoteccRequestContents::parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<x-cisco-remotecc-request>\r\n"
      "<cfwdallupdate><linenumber>2</linenumber><fwdaddress>a&amp;b</fwdaddress>"
      "<tovoicemail>ON</tovoicemail></cfwdallupdate>\r\n"
      "<unknowncommand><x>1</x></unknowncommand>\r\n"
      "<statuslineupdatereq><action>Notify_Display</action>"
      "<dialogid><callid>c1@h</callid></dialogid><statustext>busy</statustext>"
      "<displaytimeout>7x</displaytimeout><priority>-1</priority></statuslineupdatereq>\r\n"
      "</x-cisco-remotecc-request>\r\n");
  ASSERT_EQ(body.commands().size(), 2u);
  const auto* forward =
      dynamic_cast<RemoteccRequestContents::CFwdAllUpdateCommand*>(body.commands()[0].get());
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->lineNumber, 2u);
  EXPECT_EQ(forward->forwardAddress, "a&b");
  EXPECT_TRUE(forward->toVoicemail);
  const auto* status =
      dynamic_cast<RemoteccRequestContents::StatusLineUpdateReqCommand*>(body.commands()[1].get());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->action, 0);
  EXPECT_EQ(status->actionText, "Notify_Display");
  EXPECT_TRUE(status->hasDialogId);
  EXPECT_EQ(status->callId, "c1@h");
  EXPECT_EQ(status->localTag, "");
  EXPECT_EQ(status->remoteTag, "");
  EXPECT_EQ(status->statusText, "busy");
  EXPECT_EQ(status->displayTimeout, 7);
  EXPECT_EQ(status->priority, -1);
}

struct FieldCase {
  const char* xml;
  bool toVoicemail;
  int action;
  bool hasDialogId;
};

class RemoteccFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RemoteccFields, FollowTheElementTexts) {
  const auto body = RemoteccRequestContents::parse(std::string("<x-cisco-remotecc-request>") +
                                                   GetParam().xml + "</x-cisco-remotecc-request>");
  ASSERT_EQ(body.commands().size(), 2u);
  const auto* forward =
      dynamic_cast<RemoteccRequestContents::CFwdAllUpdateCommand*>(body.commands()[0].get());
  const auto* status =
      dynamic_cast<RemoteccRequestContents::StatusLineUpdateReqCommand*>(body.commands()[1].get());
  ASSERT_TRUE(forward && status);
  EXPECT_EQ(forward->toVoicemail, GetParam().toVoicemail);
  EXPECT_EQ(status->action, GetParam().action);
  EXPECT_EQ(status->hasDialogId, GetParam().hasDialogId);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteccFields,
    ::testing::Values(
        FieldCase{"<cfwdallupdate><tovoicemail>yes</tovoicemail></cfwdallupdate>"
                  "<statuslineupdatereq><action>other</action></statuslineupdatereq>",
                  false, 1, false},
        FieldCase{"<cfwdallupdate/><statuslineupdatereq><action/><dialogid/>"
                  "</statuslineupdatereq>",
                  false, 1, false},
        FieldCase{"<cfwdallupdate><tovoicemail>on</tovoicemail></cfwdallupdate>"
                  "<statuslineupdatereq><action>notify_display</action><dialogid><localtag>l"
                  "</localtag></dialogid></statuslineupdatereq>",
                  true, 0, true}));

class RemoteccRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteccRefused, ThrowsParseException) {
  EXPECT_THROW(RemoteccRequestContents::parse(GetParam()), resip::ParseException);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteccRefused,
                         ::testing::Values("", "not xml at all", "<other-root/>",
                                           "<x-cisco-remotecc-request><cfwdallupdate>"));

TEST(RemoteccRequest, DeclaredEntitiesAreNotExpanded) {
  const auto body = RemoteccRequestContents::parse(
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"<cfwdallupdate/>\">]>"
      "<x-cisco-remotecc-request>&a;</x-cisco-remotecc-request>");
  EXPECT_TRUE(body.commands().empty());
}

} // namespace
