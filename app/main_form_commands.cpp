// The windows the main window's commands open (history, forwarding, conference, address book,
// fax sending, options), made and skinned once, and the message boxes every part tells the user
// through.
#include "main_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/address_book_form.h"
#include "forms/conference_form.h"
#include "forms/fax_advanced_send_form.h"
#include "forms/forwarding_form.h"
#include "forms/history_form.h"
#include "forms/main_window_view.h"
#include "forms/options/options_password_protection_form.h"
#include "forms/options/treeview_options_form.h"
#include "language_system.h"
#include "log_service.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "provision.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "ui/modal.h"

#include <QMessageBox>
#include <QTimer>
#include <cstdio>

namespace vkx::app {

namespace {

QByteArray Utf8(const QString& text) {
  return text.toUtf8();
}

} // namespace

void TNimbaloMainF::CreateSkin() {
  // The built-in skin: its image lists and the parser every window is skinned through.
  skin_lists_ = std::make_unique<skin::TSkinImageListsF>();
  skin_parser_ = std::make_unique<skin::TKvSkinDataParser>(
      skin_lists_->SkinText(), false, globals_->ExeFolder, &skin_lists_->ImageListTable(),
      &skin_lists_->StoredPictureTable());
  globals_->SkinDataParser = skin_parser_.get();
  globals_->EditionStyle = TGlobalPhoneVariables::EditionStyleOf(
      skin_parser_->GetFormValue(QStringLiteral("all"), QStringLiteral("style")));
  view_ = std::make_unique<TMainWindowView>(*this);
  view_->ApplySkins(*skin_parser_);
  // The forwarding settings: the extra-button strip's button (unless the main window gives it
  // its own command) and the main window's forwarding button; the dialog is made on first use
  // and the configuration saved after OK.
  view_->AdditionalForm->OfferCommand(QStringLiteral("SkinForwardDisplayB"), [this] {
    if (ShowForwardingDialog() == ui::mrOk) {
      SaveConfiguration();
    }
  });
  // The history buttons (main window, extra-button strip) show the window after the view has
  // cleared the counters.
  view_->OnShowHistory = [this] {
    HistoryForm()->show();
    HistoryForm()->raise();
  };
  // The conference and address book windows open from their buttons unless the main window
  // gives them their own command. Like the history window, each is made when first asked for
  // (its command, a call's events, the automation): the first frame shows none of them.
  OfferCommand("SkinConferenceB", [this] {
    if (lines_) {
      ConferenceForm()->ShowConference(*lines_, *globals_);
    }
  });
  OfferCommand("SkinAddressB", [this] {
    AddressBookForm()->show();
    AddressBookForm()->raise();
  });
  // The fax buttons open the fax sending dialog, unless the main window gives them their own
  // command.
  OfferCommand("SkinSendFaxB", [this] { ShowFaxSend(QString()); });
  OfferCommand("SkinOptionsB", [this] { ShowOptionsDialog(); });
}

THistoryF* TNimbaloMainF::HistoryForm() {
  if (!history_form_) {
    history_form_ = std::make_unique<THistoryF>();
    history_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
    history_form_->ApplySkin(*skin_parser_);
    globals_->LanguageSystem()->RegisterApplyLanguage(history_form_.get(),
                                                      &THistoryF::ApplyLanguage);
    history_form_->OnDial = [this](const QString& number, const QString& account) {
      view_->DialNumber(number, globals_->AccountSystem()->FindByName(account));
      raise();
      activateWindow();
    };
    // The calls so far, and from here on each new one as it is written.
    history_form_->SetStore(history_.get());
  }
  return history_form_.get();
}

TConferenceF* TNimbaloMainF::ConferenceForm() {
  if (!conference_form_) {
    // The one conference window; from here on it follows the lines' calls.
    conference_form_ = std::make_unique<TConferenceF>();
    conference_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
    conference_form_->ApplySkin(*skin_parser_);
    globals_->LanguageSystem()->RegisterApplyLanguage(conference_form_.get(),
                                                      &TConferenceF::ApplyLanguage);
    if (lines_) {
      conference_form_->Init(*lines_, *globals_);
    }
  }
  return conference_form_.get();
}

TAddressBookF* TNimbaloMainF::AddressBookForm() {
  if (address_book_form_) {
    return address_book_form_.get();
  }
  address_book_form_ = std::make_unique<TAddressBookF>();
  address_book_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
  address_book_form_->Init(*globals_);
  address_book_form_->ApplySkin(*skin_parser_);
  globals_->LanguageSystem()->RegisterApplyLanguage(address_book_form_.get(),
                                                    &TAddressBookF::ApplyLanguage);
  address_book_form_->SaveList = [this] { return SaveAddressBook(); };
  // Entries marked for quick dial show at once in the key pad's list and the quick-dial window.
  address_book_form_->OnListChanged = [this] {
    if (view_) {
      view_->FillAgentLists(nullptr);
    }
  };
  address_book_form_->MessageBox = [this](const QString& caption, const QString& text, int style) {
    return ShowMessageBox(caption, text, style);
  };
  address_book_form_->DialAllowed = [this] {
    return !globals_->Restrictions.test(RestrictionIndex(QStringLiteral("dial")));
  };
  address_book_form_->OnDial = [this](const QString& number, TAccount* account) {
    view_->DialNumber(number, account);
    raise();
    activateWindow();
  };
  // The entries read so far (none before the address book is loaded at activation).
  address_book_form_->DisplayAddressBook();
  return address_book_form_.get();
}

void TNimbaloMainF::OfferCommand(const char* button, const std::function<void()>& command) {
  if (skin::TKvBitmapButton* own = view_->Button(button); own && !own->OnClick) {
    own->OnClick = command;
  }
  view_->AdditionalForm->OfferCommand(QLatin1String(button), command);
}

bool TNimbaloMainF::ShowOptionsDialog() {
  if (ModalActive) {
    return false;
  }
  if (!globals_->OptionsPassword.isEmpty()) {
    if (!options_password_form_) {
      options_password_form_ = std::make_unique<TOptionsPasswordProtectionF>();
      options_password_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
      options_password_form_->ApplySkin(*skin_parser_);
      globals_->LanguageSystem()->RegisterApplyLanguage(
          options_password_form_.get(), &TOptionsPasswordProtectionF::ApplyLanguage);
    }
    ModalActive = true;
    const bool allowed = options_password_form_->Verify(globals_->OptionsPassword);
    ModalActive = false;
    if (!allowed) {
      return false;
    }
  }
  // The audio devices page lists the devices present now.
  if (core_initialised_ && Voip().RedetectDevices) {
    Voip().RedetectDevices();
  }
  OptionsForm();
  ModalActive = true;
  options_form_->Execute(*globals_);
  ModalActive = false;
  return true;
}

TTreeViewOptionsF* TNimbaloMainF::OptionsForm() {
  if (!options_form_) {
    options_form_ = std::make_unique<TTreeViewOptionsF>(this, options_.get());
    options_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
    options_form_->ApplySkin(*skin_parser_);
    globals_->LanguageSystem()->RegisterApplyLanguage(options_form_.get(),
                                                      &TTreeViewOptionsF::ApplyLanguage);
  }
  return options_form_.get();
}

void TNimbaloMainF::ShowFaxSend(const QString& faxPath) {
  if (!globals_ || !lines_ || Terminating) {
    return;
  }
  if (ui::TNoModalSection::Active()) {
    // Inside the core's poll no dialog may start: the event loop shows it.
    QMetaObject::invokeMethod(
        this, [this, faxPath] { ShowFaxSend(faxPath); }, Qt::QueuedConnection);
    return;
  }
  if (!fax_send_form_) {
    fax_send_form_ = std::make_unique<TFaxAdvancedSendF>();
    fax_send_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
    fax_send_form_->MessageBox = [this](const QString& caption, const QString& text, int style) {
      return ShowMessageBox(caption, text, style);
    };
    fax_send_form_->ApplySkin(*skin_parser_);
    globals_->LanguageSystem()->RegisterApplyLanguage(fax_send_form_.get(),
                                                      &TFaxAdvancedSendF::ApplyLanguage);
  }
  Log(log_, QStringLiteral("Fax sending dialog : ") + faxPath, 3);
  if (fax_send_form_->isVisible()) {
    fax_send_form_->RefreshAvailableFaxes(faxPath);
    fax_send_form_->raise();
    return;
  }
  fax_send_form_->ShowFaxSend(faxPath, *globals_, *lines_);
}

void TNimbaloMainF::ShowMessage(const QString& caption, const QString& text) {
  Log(log_, caption + QStringLiteral(" : ") + text, 0);
  if (!UserCanSeeDialogs() && !ui::HasFormModalRunner()) {
    std::fprintf(stderr, "%s: %s\n", Utf8(caption).constData(), Utf8(text).constData());
    return;
  }
  if (ui::TNoModalSection::Active()) {
    // Never a dialog inside the core's poll: the notice waits for the event loop.
    QTimer::singleShot(0, this, [this, caption, text] { ShowMessage(caption, text); });
    return;
  }
  // A box is never hidden under the splash, which stays on top while the start-up runs.
  HideSplashScreen();
  if (view_) {
    ModalActive = true;
    view_->MessageBox->ShowMessageBox(caption, text, 0);
    ModalActive = false;
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
  ui::ShowModal(box);
}

int TNimbaloMainF::ShowForwardingDialog() {
  if (!forwarding_form_) {
    forwarding_form_ = std::make_unique<TForwardingF>();
    forwarding_form_->AlwaysOnTop = [this] { return globals_->AlwaysOnTop; };
    forwarding_form_->ApplySkin(*skin_parser_);
    globals_->LanguageSystem()->RegisterApplyLanguage(forwarding_form_.get(),
                                                      &TForwardingF::ApplyLanguage);
  }
  ModalActive = true;
  const int result = forwarding_form_->ShowForwarding(*globals_);
  ModalActive = false;
  return result;
}

void TNimbaloMainF::RequestBalance() {
  if (!options_ || !options_->Provisioned) {
    return;
  }
  QString error;
  TProvision& provision = options_->Provision();
  if (provision.GetBalance(error)) {
    ShowMessageBox(QStringLiteral("Balance"), provision.Balance, 0);
  } else {
    Log(log_, error, 0);
  }
}

int TNimbaloMainF::ShowMessageBox(const QString& caption, const QString& text, int style) {
  Log(log_, caption + QStringLiteral(" : ") + text, 3);
  if (!UserCanSeeDialogs() && !ui::HasModalRunner() && !ui::HasFormModalRunner()) {
    std::fprintf(stderr, "%s: %s\n", Utf8(caption).constData(), Utf8(text).constData());
    return style == 1 ? ui::mrNo : ui::mrOk;
  }
  HideSplashScreen();
  if (view_ && !ui::HasModalRunner()) {
    ModalActive = true;
    const int answer = view_->MessageBox->ShowMessageBox(caption, text, style);
    ModalActive = false;
    if (style == 0) {
      return ui::mrOk;
    }
    return answer;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text,
                  style == 1 ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, this);
  const int answer = ui::ShowModal(box);
  if (style != 1) {
    return ui::mrOk;
  }
  return answer == ui::mrYes || answer == QMessageBox::Yes ? ui::mrYes : ui::mrNo;
}

} // namespace vkx::app
