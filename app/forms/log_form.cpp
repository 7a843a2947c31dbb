#include "forms/log_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QPlainTextEdit>
#include <utility>

namespace vkx::app {

namespace {
constexpr int kMaxLines = 1000;
constexpr int kBottomHeight = 33;
} // namespace

TLogF::TLogF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("LogF"));
  SetBorderStyle(skin::bsSingle);
  SetCaption(QStringLiteral("Log"));
  SetClientWidth(626 - 2 * skin::FrameMetricsOf(skin::bsSingle).Border);
  SetClientHeight(407 - 2 * skin::FrameMetricsOf(skin::bsSingle).Border -
                  skin::FrameMetricsOf(skin::bsSingle).Caption);
  // The memo and its button are made when the window first shows (or is built sooner):
  // a text editor costs the start-up several milliseconds, and most runs never open the log.
  BuildOnFirstShow([this] { BuildFace(); });
}

void TLogF::BuildFace() {
  KovalinPanel2 = new skin::TKvTransparentControl(Client());
  KovalinPanel2->setObjectName(QStringLiteral("KovalinPanel2"));
  LogM = new QPlainTextEdit(KovalinPanel2);
  LogM->setObjectName(QStringLiteral("LogM"));
  LogM->setReadOnly(true);
  LogM->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  KovalinPanel1 = new skin::TKvTransparentControl(Client());
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  CloseB = new skin::TKvBitmapButton(KovalinPanel1);
  CloseB->setObjectName(QStringLiteral("CloseB"));
  CloseB->setGeometry(2, 4, 78, 25);
  CloseB->SetCaption(QStringLiteral("Close"));
  CloseB->OnClick = [this] { EndModal(ui::mrCancel); };
  MakeCommandButton(CloseB);
  LayOut();
  if (parser_) {
    ApplyFace(*parser_);
  }
  if (language_) {
    ApplyLanguage(*language_);
  }
  // The lines logged so far, as the memo would hold them now.
  for (const QString& line : std::exchange(pending_, {})) {
    LogM->appendPlainText(line);
  }
  pending_blocks_ = 0;
  QObject::connect(LogM, &QPlainTextEdit::textChanged, LogM, [this] { LogMChange(); });
}

void TLogF::LayOut() {
  const int w = ClientWidth(), h = ClientHeight();
  KovalinPanel2->setGeometry(0, 0, w, h - kBottomHeight);
  // The memo keeps its design margins: 16 left, 12 top, and the rest to the panel's edges.
  LogM->setGeometry(16, 12, std::max(0, w - 32), std::max(0, h - kBottomHeight - 24));
  KovalinPanel1->setGeometry(0, h - kBottomHeight, w, kBottomHeight);
  CloseB->move(std::max(2, w - 86), 4);
}

void TLogF::resizeEvent(QResizeEvent* event) {
  TDialogForm::resizeEvent(event);
  if (LogM) {
    LayOut();
  }
}

void TLogF::ApplySkin(skin::TKvSkinDataParser& parser) {
  parser_ = &parser;
  if (Built()) {
    ApplyFace(parser);
  }
}

void TLogF::ApplyFace(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("log");
  skin::ApplyFormSkin(*this, form, parser);
  QPalette palette = LogM->palette();
  palette.setColor(QPalette::Text, ui::ToQColor(Font().Color));
  palette.setColor(QPalette::Base,
                   ui::ToQColor(FormColor(parser, form, "control_background_color", 0xFFFFFF)));
  LogM->setPalette(palette);
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(KovalinPanel2, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ApplyTemplate(parser, CloseB, "btn_close", &close_key_);
  LayOut();
}

void TLogF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  if (CloseB && !close_key_.isEmpty()) {
    CloseB->SetCaption(language.GetText(close_key_));
  }
  SetCaption(language.GetText("log_caption"));
}

void TLogF::AddLine(const QString& line) {
  if (LogM) {
    LogM->appendPlainText(line);
    return;
  }
  // Kept for the memo as it would hold them: a line is as many paragraphs as it has breaks,
  // and more than the memo keeps empties it whole.
  pending_blocks_ +=
      1 + static_cast<int>(line.count(QLatin1Char('\n')) + line.count(QChar::ParagraphSeparator));
  pending_.append(line);
  if (pending_blocks_ > kMaxLines) {
    pending_.clear();
    pending_blocks_ = 0;
  }
}

void TLogF::LogMChange() {
  if (LogM->document()->blockCount() > kMaxLines) {
    const QSignalBlocker block(LogM);
    LogM->clear();
  }
}

bool TLogF::KeyUp(int key) {
  if (key == Qt::Key_Escape) {
    EndModal(ui::mrCancel);
    return true;
  }
  return false;
}

} // namespace vkx::app
