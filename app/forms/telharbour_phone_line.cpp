#include "forms/telharbour_phone_line.h"

#include "call.h"
#include "phone_line.h"
#include "skin/kv_image.h"
#include "skin/skin_data_parser.h"

#include <QMouseEvent>

namespace vkx::app {

namespace {
// $00FEC270: red 112, green 194, blue 254.
const QColor kTextColor(112, 194, 254);

QLabel* MakeLabel(QWidget* parent, Qt::Alignment align, const QString& family, int pixels) {
  auto* label = new QLabel(parent);
  label->setAttribute(Qt::WA_TranslucentBackground);
  label->setAlignment(align | Qt::AlignVCenter);
  QFont font = label->font();
  if (!family.isEmpty()) {
    font.setFamily(family);
  }
  font.setPixelSize(pixels);
  font.setBold(true);
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, kTextColor);
  label->setPalette(p);
  return label;
}

} // namespace

TTelharbourPhoneLine::TTelharbourPhoneLine(int lineNumber, QWidget* parent)
    : QObject(parent), LineNumber(lineNumber) {
  TopImage = new skin::TKovalinImage(parent);
  TopImage->SetAutoSize(true);
  TopImage->OnClick = [this] {
    if (OnClick) {
      OnClick();
    }
  };
  TopImage->OnDblClick = [this] {
    if (OnDblClick) {
      OnDblClick();
    }
  };
  LineLabel = MakeLabel(TopImage, Qt::AlignLeft, QString(), 12);
  DurationLabel = MakeLabel(TopImage, Qt::AlignLeft, QString(), 17);
  for (QLabel* label : {LineLabel, DurationLabel}) {
    label->installEventFilter(this);
  }
  RegistrationImage = new skin::TKovalinImage(TopImage);
  RegistrationImage->SetAutoSize(true);
  BottomImage = new skin::TKovalinImage(parent);
  BottomImage->SetAutoSize(true);
  const QString arial = QStringLiteral("Arial");
  StateLabel = MakeLabel(BottomImage, Qt::AlignRight, arial, 15);
  InfoLabel = MakeLabel(BottomImage, Qt::AlignRight, arial, 15);
  NumberLabel = MakeLabel(BottomImage, Qt::AlignRight, arial, 15);
  NumberLabel->installEventFilter(this);
}

TTelharbourPhoneLine::~TTelharbourPhoneLine() {
  delete TopImage;
  delete BottomImage;
}

bool TTelharbourPhoneLine::eventFilter(QObject* watched, QEvent* event) {
  const bool upper = watched == LineLabel || watched == DurationLabel;
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (upper && OnClick) {
      OnClick();
      return true;
    }
    if (watched == NumberLabel && OnNumberClick) {
      OnNumberClick();
      return true;
    }
  }
  if (event->type() == QEvent::MouseButtonDblClick && upper && OnDblClick) {
    OnDblClick();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

const QImage* TTelharbourPhoneLine::Picture(TPicture which) const {
  return parser_ ? parser_->GetImage(names_[std::size_t(which)]) : nullptr;
}

void TTelharbourPhoneLine::SetLayout(skin::TKvSkinDataParser& parser, int left, int top,
                                     const std::array<QString, 6>& names) {
  parser_ = &parser;
  names_ = names;
  TopImage->move(left, top);
  TopImage->SetImage(Picture(TopNormal));
  // A missing picture leaves the picture empty: positions then follow from a zero height.
  const int h = Picture(TopNormal) ? TopImage->height() : 0;
  if (!Picture(TopNormal)) {
    TopImage->resize(0, 0);
  }
  LineLabel->setGeometry(10, h - 16, 40, 16);
  LineLabel->setText(QStringLiteral("Line ") + QString::number(LineNumber + 1));
  DurationLabel->setGeometry(60, h - 20, 80, 20);
  DurationLabel->setText(QStringLiteral("00:00:00"));
  RegistrationImage->move(142, h / 2 - 3);
  registered_ = -1;
  UpdateRegistration(false);
  BottomImage->move(left, top + h);
  BottomImage->SetImage(Picture(BottomNormal));
  if (!Picture(BottomNormal)) {
    BottomImage->resize(0, 0);
  }
  const int w = BottomImage->width(), b = BottomImage->height();
  StateLabel->setGeometry(10, b - 70, w - 20, 16);
  InfoLabel->setGeometry(10, b - 50, w - 20, 16);
  NumberLabel->setGeometry(10, b - 30, w - 20, 16);
  TopImage->show();
  BottomImage->show();
}

void TTelharbourPhoneLine::UpdateButton(const TPhoneLine& line) {
  TopImage->SetImage(Picture(line.Selected ? TopSelected : TopNormal));
  const TCall* call = line.CurrentCall;
  TPicture bottom = BottomNormal;
  QString state;
  if (call && call->State == TCallState::Ringing) {
    bottom = BottomRinging;
    state = QStringLiteral("Incoming call from");
  } else if (call && call->State == TCallState::Up) {
    // Held by either side outweighs the conference.
    state = call->OnHold || call->RemoteHold ? QStringLiteral("Call on hold")
            : call->IsInConference()         ? QStringLiteral("Conference")
                                             : QStringLiteral("Established call");
  }
  BottomImage->SetImage(Picture(bottom));
  StateLabel->setText(state);
  if (call) {
    NumberLabel->setText(call->IsIncoming ? call->CallerIdNumber : line.NumberText);
  }
}

void TTelharbourPhoneLine::UpdateDuration(const TPhoneLine& line) {
  const TCall* call = line.CurrentCall;
  qint64 seconds = 0;
  if (call && call->StartTime.isValid() &&
      (call->State == TCallState::Up || call->State == TCallState::Fax)) {
    seconds = (call->StartTime.msecsTo(TCall::Now()) - call->SetupDurationMs) / 1000;
  }
  const QString text = DurationText(seconds);
  if (DurationLabel->text() != text) {
    DurationLabel->setText(text);
  }
}

void TTelharbourPhoneLine::UpdateRegistration(bool registered) {
  if (registered_ == int(registered)) {
    return;
  }
  registered_ = int(registered);
  RegistrationImage->SetImage(Picture(registered ? Registered : Unregistered));
  RegistrationImage->setToolTip(registered ? QStringLiteral("Registered")
                                           : QStringLiteral("Not registered"));
}

void TTelharbourPhoneLine::CallEnded() {
  NumberLabel->clear();
}

} // namespace vkx::app
