// Entries 145 to 153 and 185: incoming presence subscriptions (accept, refuse), contacts,
// the account's own presence, instant messages and is-composing notices.
#pragma once

namespace entries {

int SubscriptionReject(int subscriberId, int flag);
int SubscriptionAccept(int subscriberId, int status, const char* note);
// Adds a contact with both its presence subscription and its dialog watch.
int AddContact(int userId, const char* user, int* outContactId, int expires);
// The fifth argument is not used; flags bit 0: presence subscription, bit 1: dialog watch.
int AddContactWithFlags(int userId, const char* user, int* outContactId, int expires, int unused,
                        int flags);
int RemoveContact(int contactId);
int RefreshContact(int contactId);
int PublishStatus(int userId, int status, const char* note, int expires);
int RemoveUserPresence(int userId);
int SendMessage(int contactId, const char* text, int length, int* outMessageId);
int SetMessageComposingState(int contactId, int state);

} // namespace entries
