#include "core_events.h"

#include "codec_table.h"

namespace vkx {

void CUserRegistrationSuccess::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 1, userId_, aor_.c_str(), a_, b_);
}

void CMessagesWaiting::Dispatch(CoreEventCallbacks* cb) {
  const char* text = text_.empty() ? nullptr : text_.c_str();
  CallSlot(cb, 5, userId_, v_[0], v_[1], v_[2], v_[3], v_[4], text);
}

void CCallCreate::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 6, userId_, callId_, text_.c_str());
}

void CCallCreated::Dispatch(CoreEventCallbacks* cb) {
  if (userForm_) {
    CallSlot(cb, 7, userId_, callId_, texts_[0].c_str(), texts_[1].c_str(), texts_[2].c_str(),
             texts_[3].c_str(), value_);
  } else {
    CallSlot(cb, 23, callId_, texts_[0].c_str(), texts_[1].c_str(), texts_[2].c_str(),
             texts_[3].c_str());
  }
}

void CCallCodecInfo::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, infoForm_ ? 21 : 10, callId_, codec_);
}

void CCallRecvURL::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 24, callId_, url_.c_str());
}

void CPeerDialogAdded::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 43, a_, b_, text_.c_str(), c_);
}

void CVideoFormatSelected::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 48, callId_, a_, width_, height_, frameRate_);
}

void CSubscriptionRequest::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 50, subscriberId_, userId_, texts_[0].c_str(), texts_[1].c_str(), texts_[2].c_str());
}

void CSubscriptionTerminated::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 51, subscriberId_, userId_, "");
}

void CContactStatus::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 52, a_, b_, c_, text_.c_str());
}

void CContactTerminated::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 53, a_, b_, c_, "");
}

CMessageReceived::CMessageReceived(int a, int b, const char* t1, const char* t2, const char* t3,
                                   const void* body, int length)
    : a_(a), b_(b), texts_{OwnedText(t1), OwnedText(t2), OwnedText(t3)} {
  if (body && length > 0) {
    const char* bytes = static_cast<const char*>(body);
    body_.assign(bytes, bytes + length);
  }
}

void CMessageReceived::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 58, a_, b_, texts_[0].c_str(), texts_[1].c_str(), texts_[2].c_str(),
           static_cast<int>(body_.size()), static_cast<const void*>(body_.data()));
}

void CMessageSent::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 59, a_, b_, c_, static_cast<int>(data_.size()), data_.c_str());
}

void CMessageFailed::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 60, a_, b_, c_, static_cast<int>(data_.size()), data_.c_str(), d_);
}

void CContactIsComposing::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 61, a_, b_, texts_[0].c_str(), texts_[1].c_str(), c_, texts_[2].c_str(),
           texts_[3].c_str());
}

void CGeneralFailure::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 62, 0, text_.c_str(), code_);
}

void CCiscoServerFwd::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 68, userId_, line_, address_.c_str(), toVoicemail_ ? 1 : 0);
}

CSecureCertificateError::CSecureCertificateError(int errorBits, const char* subject,
                                                 const char* issuer, const char* notBefore,
                                                 const char* notAfter, const char* expected,
                                                 const char* actual, const void* pem, int length)
    : errorBits_(errorBits), texts_{OwnedText(subject),  OwnedText(issuer),   OwnedText(notBefore),
                                    OwnedText(notAfter), OwnedText(expected), OwnedText(actual)} {
  if (pem && length > 0) {
    const char* bytes = static_cast<const char*>(pem);
    pem_.assign(bytes, bytes + length);
  }
}

void CSecureCertificateError::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 73, errorBits_, texts_[0].c_str(), texts_[1].c_str(), texts_[2].c_str(),
           texts_[3].c_str(), texts_[4].c_str(), texts_[5].c_str(),
           static_cast<const void*>(pem_.data()), static_cast<int>(pem_.size()));
}

SipHeadersEvent::SipHeadersEvent(int id, bool callForm, const std::vector<SipHeaderValues>& headers)
    : id_(id), callForm_(callForm) {
  for (const SipHeaderValues& header : headers) {
    if (header.values.empty()) {
      continue;
    }
    const char* name = texts_.emplace_back(header.name).c_str();
    std::vector<const char*>& values = values_.emplace_back();
    for (const std::string& value : header.values) {
      values.push_back(texts_.emplace_back(value).c_str());
    }
    values.push_back(nullptr);
    entries_.push_back({name, values.data()});
  }
  entries_.push_back({nullptr, nullptr});
}

void SipHeadersEvent::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, callForm_ ? 72 : 74, id_, static_cast<const SipHeaderEntry*>(entries_.data()));
}

CCallRemoteCodecList::CCallRemoteCodecList(int callId, const std::vector<int>& codecIds)
    : callId_(callId) {
  for (std::size_t i = 0; i < codecIds.size() && i < static_cast<std::size_t>(kCodecCount); ++i) {
    codecs_.push_back(static_cast<unsigned>(codecIds[i]));
    hasG729_ = hasG729_ || codecIds[i] == kCodecG729;
  }
  codecs_.push_back(kNoCodec);
}

void CCallRemoteCodecList::Dispatch(CoreEventCallbacks* cb) {
  CallSlot(cb, 75, callId_, hasG729_ ? 1 : 0, static_cast<const unsigned*>(codecs_.data()));
}

void CCustomEvent::Dispatch(CoreEventCallbacks* /*cb*/) {
  if (fn_) {
    fn_(value_);
  }
}

} // namespace vkx
