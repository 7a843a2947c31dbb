#include "forms/about_form.h"

#include "core_binding.h"
#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QLabel>
#include <QTextBrowser>

namespace vkx::app {

namespace {
constexpr int kCloseResult = 2;
// The contact address the about text names.
// The same addresses as the RTP session's built-in defaults.
constexpr const char* kContact = "support@mervak.example";
} // namespace

TAboutF::TAboutF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("AboutF"));
  SetCaption(QStringLiteral("About"));
  SetClientWidth(413);
  SetClientHeight(352);
  KovalinPanel1 = new skin::TKvTransparentControl(Client());
  KovalinPanel1->setGeometry(0, 0, 413, 352);
  VersionL = new QLabel(KovalinPanel1);
  VersionL->setGeometry(12, 4, 385, 13);
  VersionL->setText(QStringLiteral("Mervak 2.39"));
  DLLVersionL = new QLabel(KovalinPanel1);
  DLLVersionL->setGeometry(12, 20, 385, 13);
  LogoI = new skin::TKovalinImage(KovalinPanel1);
  LogoI->setObjectName(QStringLiteral("LogoI"));
  LogoI->setGeometry(8, 38, 397, 80);
  AboutRE = new QTextBrowser(KovalinPanel1);
  AboutRE->setObjectName(QStringLiteral("AboutRE"));
  AboutRE->setGeometry(8, 124, 397, 185);
  AboutRE->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Links in the text are shown, never followed from here.
  AboutRE->setOpenLinks(false);
  AboutRE->setOpenExternalLinks(false);
  CloseB = new skin::TKvBitmapButton(KovalinPanel1);
  CloseB->setObjectName(QStringLiteral("CloseB"));
  CloseB->setGeometry(168, 320, 78, 25);
  CloseB->SetCaption(QStringLiteral("Close"));
  CloseB->OnClick = [this] { EndModal(kCloseResult); };
  MakeCommandButton(CloseB);
}

void TAboutF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("about");
  skin::ApplyFormSkin(*this, form, parser);
  for (QLabel* label : {VersionL, DLLVersionL}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::ToQColor(Font().Color));
    label->setPalette(palette);
  }
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ApplyTemplate(parser, CloseB, "btn_close", &close_key_);
  // The splash picture scaled to cover the band; the band shows its middle, where the mark and
  // the name stand.
  const QImage* splash = parser.FindStoredImage(QStringLiteral("image_splash_screen"));
  if (splash != nullptr && !splash->isNull()) {
    const QSize size = LogoI->size();
    const QImage scaled =
        splash->scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage band =
        scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2,
                    size.width(), size.height());
    LogoI->SetImage(&band);
  } else {
    LogoI->SetImage(nullptr);
  }
}

void TAboutF::ApplyLanguage(TLanguageSystem& language) {
  if (!close_key_.isEmpty()) {
    CloseB->SetCaption(language.GetText(close_key_));
  }
  QString text = language.GetText("about_copyrights");
  ReplaceTextParam(1, QStringLiteral("Mervak"), text);
  ReplaceTextParam(2, QStringLiteral("mervak"), text);
  ReplaceTextParam(3, QLatin1String(kContact), text);
  AboutRE->setHtml(RichTextToHtml(text));
}

QString TAboutF::RichTextToHtml(const QString& rtf) {
  QString html;
  int depth = 0;
  // The depth at which a destination group (font table, stylesheet, "\*" groups) began; its
  // text is not shown.
  int skipFrom = -1;
  for (qsizetype i = 0; i < rtf.size(); ++i) {
    const QChar c = rtf.at(i);
    if (c == QLatin1Char('{')) {
      ++depth;
      continue;
    }
    if (c == QLatin1Char('}')) {
      if (skipFrom == depth) {
        skipFrom = -1;
      }
      --depth;
      continue;
    }
    if (c == QLatin1Char('\\') && i + 1 < rtf.size()) {
      const QChar next = rtf.at(i + 1);
      if (next == QLatin1Char('\\') || next == QLatin1Char('{') || next == QLatin1Char('}')) {
        if (skipFrom < 0) {
          html += QString(next).toHtmlEscaped();
        }
        ++i;
        continue;
      }
      if (next == QLatin1Char('*')) {
        skipFrom = skipFrom < 0 ? depth : skipFrom;
        ++i;
        continue;
      }
      qsizetype end = i + 1;
      while (end < rtf.size() && rtf.at(end).isLetter()) {
        ++end;
      }
      const QString word = rtf.mid(i + 1, end - i - 1);
      while (end < rtf.size() && (rtf.at(end).isDigit() || rtf.at(end) == QLatin1Char('-'))) {
        ++end;
      }
      if (end < rtf.size() && rtf.at(end) == QLatin1Char(' ')) {
        ++end; // the delimiter belongs to the control word
      }
      i = end - 1;
      if (word == QLatin1String("fonttbl") || word == QLatin1String("colortbl") ||
          word == QLatin1String("stylesheet") || word == QLatin1String("info") ||
          word == QLatin1String("pict") || word == QLatin1String("object")) {
        skipFrom = skipFrom < 0 ? depth : skipFrom;
      } else if (skipFrom < 0 && (word == QLatin1String("par") || word == QLatin1String("line"))) {
        html += QStringLiteral("<br>");
      } else if (skipFrom < 0 && word == QLatin1String("tab")) {
        html += QLatin1Char(' ');
      }
      continue;
    }
    if (skipFrom < 0 && c != QLatin1Char('\r') && c != QLatin1Char('\n')) {
      html += QString(c).toHtmlEscaped();
    }
  }
  return html;
}

void TAboutF::showEvent(QShowEvent* event) {
  TDialogForm::showEvent(event);
  const char* revision = Voip().GetRevision ? Voip().GetRevision() : nullptr;
  DLLVersionL->setText(QStringLiteral("Library revision : ") +
                       QString::fromUtf8(revision ? revision : ""));
}

bool TAboutF::KeyUp(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    EndModal(kCloseResult);
    return true;
  }
  return false;
}

} // namespace vkx::app
