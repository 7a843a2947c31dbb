#include "codec_system.h"

#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"

#include <algorithm>

namespace vkx::app {

TCodecSystem::TCodecSystem(TLogSystem* log, TLanguageSystem* language)
    : TSystemBase(log, language) {
  struct Row {
    int priority, id;
    bool enabled;
  };
  for (const Row& row : {Row{1, 1, true}, Row{2, 0, true}, Row{3, 6, true}, Row{4, 24, true},
                         Row{5, 27, true}, Row{6, 28, false}}) {
    codecs_.push_back(std::make_unique<TCodec>(TCodec{row.id, row.priority, row.enabled}));
  }
  Sort();
}

void TCodecSystem::Sort() {
  std::stable_sort(codecs_.begin(), codecs_.end(),
                   [](const auto& a, const auto& b) { return a->Priority < b->Priority; });
}

TCodec* TCodecSystem::FindCodec(int codecId) const {
  for (const auto& codec : codecs_) {
    if (codec->CodecId == codecId) {
      return codec.get();
    }
  }
  return nullptr;
}

void TCodecSystem::Renumber() {
  Sort();
  int next = 1;
  for (const auto& codec : codecs_) {
    codec->Priority = codec->Enabled ? next++ : kUnusedPriority;
  }
}

void TCodecSystem::EnableCodec(int codecId, int position) {
  TCodec* codec = FindCodec(codecId);
  if (!codec) {
    return;
  }
  codec->Enabled = true;
  Renumber();
  bool taken = false;
  for (const auto& other : codecs_) {
    if (other.get() != codec && other->Enabled && other->Priority == position) {
      taken = true;
      break;
    }
  }
  if (taken) {
    for (const auto& other : codecs_) {
      if (other.get() != codec && other->Enabled && other->Priority >= position) {
        ++other->Priority;
      }
    }
    codec->Priority = position;
  } else {
    int last = 0;
    for (const auto& other : codecs_) {
      if (other.get() != codec && other->Enabled) {
        last = std::max(last, other->Priority);
      }
    }
    codec->Priority = last + 1;
  }
  Sort();
}

void TCodecSystem::DisableCodec(int codecId) {
  TCodec* codec = FindCodec(codecId);
  if (!codec) {
    return;
  }
  // The last enabled codec stays: a call needs at least one.
  if (codec->Enabled && EnabledCount() == 1) {
    return;
  }
  codec->Priority = kUnusedPriority;
  codec->Enabled = false;
  Sort();
}

int TCodecSystem::EnabledCount() const {
  return static_cast<int>(
      std::count_if(codecs_.begin(), codecs_.end(), [](const auto& c) { return c->Enabled; }));
}

QVariantList TCodecSystem::GetCodecList() const {
  QVariantList list;
  for (const auto& codec : codecs_) {
    if (codec->Enabled) {
      list.append(codec->CodecId);
    }
  }
  return list;
}

void TCodecSystem::AddCodecError(int codecId) {
  QString text = language_ ? language_->GetText("error_codec_add") : QString();
  ReplaceTextParam(1, QString::fromStdString(CodecIdToName(codecId)), text);
  Log(log_, text, 0);
}

bool TCodecSystem::ApplySettings(const TAccountBase* account) {
  const VoipEntries& core = Voip();
  if (!account) {
    if (core.ClearDefaultCodecs) {
      core.ClearDefaultCodecs();
    }
    for (const auto& codec : codecs_) {
      if (codec->Enabled &&
          (!core.AddDefaultCodec || core.AddDefaultCodec(codec->CodecId) != VOIP_OK)) {
        AddCodecError(codec->CodecId);
      }
    }
    if (!core.AddDefaultCodec || core.AddDefaultCodec(kTelephoneEventCodec) != VOIP_OK) {
      AddCodecError(kTelephoneEventCodec);
    }
    return true;
  }
  const int user = account->CoreUserId();
  if (core.UserClearCodecs) {
    core.UserClearCodecs(user);
  }
  for (const auto& codec : codecs_) {
    if (codec->Enabled &&
        (!core.UserAddCodec || core.UserAddCodec(user, codec->CodecId) != VOIP_OK)) {
      AddCodecError(codec->CodecId);
    }
  }
  if (core.UserAddCodec) {
    core.UserAddCodec(user, kTelephoneEventCodec);
  }
  return true;
}

} // namespace vkx::app
