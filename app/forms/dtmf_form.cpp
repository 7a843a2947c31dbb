/*
 * Builds a borderless key pad window from the skin and turns clicks on it into calls of the
 * handlers its owner sets. ApplySkin only stores the build; BuildFace runs later, looks the
 * controls up by name and wires them to the handler members. A control the skin lacks stays null,
 * and the code that uses it skips it. The handlers are read at the moment of a click, so they may
 * be set before or after the build. ApplyLanguage fills only what exists, so texts given before
 * the build have to be given again after it.
 */
#include "forms/dtmf_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace vkx::app {

namespace {

// Pairs the name of a key's control in the skin with the `buttons` entry that holds its faces. The
// place in kKeys is the code handed to OnKey, so the order of the rows matters.
struct TKeyButton {
  const char* Control;
  const char* Faces;
};
// Indexed by key code: 0 to 9 the digits, 10 "*", 11 "#", 12 to 15 A to D.
constexpr TKeyButton kKeys[16] = {
    {"SkinDTMF0B", "btn_digit_0"},     {"SkinDTMF1B", "btn_digit_1"},
    {"SkinDTMF2B", "btn_digit_2"},     {"SkinDTMF3B", "btn_digit_3"},
    {"SkinDTMF4B", "btn_digit_4"},     {"SkinDTMF5B", "btn_digit_5"},
    {"SkinDTMF6B", "btn_digit_6"},     {"SkinDTMF7B", "btn_digit_7"},
    {"SkinDTMF8B", "btn_digit_8"},     {"SkinDTMF9B", "btn_digit_9"},
    {"SkinDTMFStarB", "btn_asterisk"}, {"SkinDTMFNumberB", "btn_pound"},
    {"SkinDTMFAB", "btn_letter_a"},    {"SkinDTMFBB", "btn_letter_b"},
    {"SkinDTMFCB", "btn_letter_c"},    {"SkinDTMFDB", "btn_letter_d"}};
constexpr int kPressedMs = 400;

} // namespace

// Sets only the name, border, size and band rule; the keys, lists and buttons stay null until
// BuildFace runs.
TDTMFF::TDTMFF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("DTMFF"));
  SetBorderStyle(skin::bsNone);
  SetClientWidth(137);
  SetClientHeight(146);
  // The panel is a companion of the main window: it keeps the band it has.
  ApplyBandOnShow = false;
}

// The stored build holds the parser by reference, so the parser has to live until the build has
// run, not just for this call.
void TDTMFF::ApplySkin(skin::TKvSkinDataParser& parser) {
  BuildOnFirstShow([this, &parser] { BuildFace(parser); });
}

void TDTMFF::BuildFace(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("DTMF");
  skin::ApplyFormSkin(*this, form, parser);
  parser.ApplyFormControls(form, this);
  // Should GetControl answer null or a control of another type, the cast gives null and the step
  // is left out. The lookups below work the same way.
  if (auto* panel = dynamic_cast<skin::TKvTransparentControl*>(
          parser.GetControl(QStringLiteral("SkinDTMFP"), this))) {
    SetPanelGradient(panel, FormColor(parser, form, "dtmf_gradient_begin"),
                     FormColor(parser, form, "dtmf_gradient_end"));
  }
  for (int key = 0; key < 16; ++key) {
    auto* button = dynamic_cast<skin::TKvBitmapButton*>(
        parser.GetControl(QLatin1String(kKeys[key].Control), this));
    // Stored even when null, so KeyButton answers null for a key the skin does not have.
    keys_[key] = button;
    if (!button) {
      continue;
    }
    ApplyFaces(parser, button, kKeys[key].Faces);
    // Click and double click both send: a fast double click sends the key twice. The key stays
    // pressed a moment as a typed key does, so even a quick click is seen.
    button->OnClick = [this, key] {
      ShowKeyPressed(key);
      if (OnKey) {
        OnKey(key);
      }
    };
    button->OnDblClick = button->OnClick;
  }
  AddressbookLB =
      dynamic_cast<QListWidget*>(parser.GetControl(QStringLiteral("SkinAddressbookLB"), this));
  if (AddressbookLB) {
    AddTitle(AddressbookLB);
    connect(AddressbookLB, &QListWidget::itemDoubleClicked, this, [this] {
      // Nothing is dialled without a selected entry.
      const int row = AddressbookLB->currentRow();
      if (row >= 0 && OnQuickDial) {
        OnQuickDial(row);
      }
    });
  }
  ReasonsLB =
      dynamic_cast<QListWidget*>(parser.GetControl(QStringLiteral("SkinVostrelReasonsLB"), this));
  if (ReasonsLB) {
    AddTitle(ReasonsLB);
    connect(ReasonsLB, &QListWidget::itemDoubleClicked, this, [this] {
      const int row = ReasonsLB->currentRow();
      if (row >= 0 && OnReason) {
        OnReason(row);
      }
    });
  }
  ShowAdditionalB = dynamic_cast<skin::TKvBitmapButton*>(
      parser.GetControl(QStringLiteral("SkinShowAdditionalB"), this));
  if (ShowAdditionalB) {
    ApplyFaces(parser, ShowAdditionalB, "btn_display_dtmf");
    ShowAdditionalB->OnClick = [this] {
      if (OnShowAdditional) {
        OnShowAdditional();
      }
    };
  }
  HideB =
      dynamic_cast<skin::TKvBitmapButton*>(parser.GetControl(QStringLiteral("SkinHideB"), this));
  if (HideB) {
    ApplyFaces(parser, HideB, "btn_display_quickdial");
    HideB->OnClick = [this] {
      if (OnHide) {
        OnHide();
      }
    };
  }
}

// The label lies on the list's viewport and lets the mouse through, so clicks still reach the
// list. AddressbookLB must be assigned before this is called for it: the last line compares `list`
// with it to choose which title member to set. The text stays empty until ApplyLanguage.
void TDTMFF::AddTitle(QListWidget* list) {
  auto* title = new QLabel(list->viewport());
  title->setObjectName(list->objectName() + QStringLiteral("TitleL"));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  title->setWordWrap(true);
  QPalette p = title->palette();
  p.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  title->setPalette(p);
  // The skin sizes the list after this: a layout keeps the title across the list's top.
  auto* layout = new QVBoxLayout(list->viewport());
  layout->setContentsMargins(4, 6, 4, 6);
  layout->addWidget(title, 0, Qt::AlignTop);
  auto follow = [list, title] { title->setVisible(list->count() == 0); };
  // These signals come after the model has changed, so count() is already the new number: the
  // first row added hides the title, the last one removed shows it again. modelReset covers
  // clear(), which does not report removed rows.
  connect(list->model(), &QAbstractItemModel::rowsInserted, title, follow);
  connect(list->model(), &QAbstractItemModel::rowsRemoved, title, follow);
  connect(list->model(), &QAbstractItemModel::modelReset, title, follow);
  // The signals tell only of later changes, so the present state is set once by hand.
  follow();
  (list == AddressbookLB ? quick_dial_title_ : reasons_title_) = title;
}

void TDTMFF::ApplyLanguage(TLanguageSystem& language) {
  if (quick_dial_title_) {
    quick_dial_title_->setText(language.GetText("quick_dial_caption"));
  }
  if (reasons_title_) {
    reasons_title_->setText(language.GetText("reasons_caption"));
  }
  if (HideB) {
    HideB->SetHint(language.GetText("mervak_colapse"));
  }
  if (ShowAdditionalB) {
    ShowAdditionalB->SetHint(language.GetText("mervak_show_dtmf"));
  }
}

skin::TKvBitmapButton* TDTMFF::KeyButton(int key) const {
  return key >= 0 && key < 16 ? keys_[key] : nullptr;
}

void TDTMFF::ShowKeyPressed(int key) {
  // Only the low seven bits count: 0x85 becomes 5 and shows key 5, while 0x10 stays 16, for which
  // KeyButton answers null.
  if (skin::TKvBitmapButton* button = KeyButton(key & 0x7F)) {
    button->ShowPressed(kPressedMs);
  }
}

void TDTMFF::keyReleaseEvent(QKeyEvent* event) {
  // Keys typed on the panel are the main window's.
  if (OnKeyRelease) {
    // With a handler set, the base class does not get this release. The event belongs to Qt and
    // ends with this call, so the handler must not keep the pointer.
    OnKeyRelease(event);
    return;
  }
  TDialogForm::keyReleaseEvent(event);
}

} // namespace vkx::app
