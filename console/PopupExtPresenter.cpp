/*
 * Fills the extension picker from the stored list, checks what was typed and hands it over.
 * FormCreate must run first: it loads FListExt, the ANSI list that addExtToListFile later extends
 * and stores, and the UTF-8 copy shown in the drop-down. OKClick takes the typed text through the
 * check, the OnAddExt callback, the stored list and the closing, in that order.
 */
#include "PopupExtPresenter.h"

#include <algorithm>

#include "CodePage.h"
#include "ExceptionManagerPresenter.h"
#include "FileMask.h"
#include "SettingsKeys.h"

namespace {

// Empty parts are dropped wherever they stand: "mp3,,avi," gives "mp3" and "avi".
std::vector<std::string> SplitList(std::string_view Text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = Text.find(',');
    // The stored list ends with ","; its empty last part is no extension.
    if (!Text.substr(0, at).empty()) parts.emplace_back(Text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    Text.remove_prefix(at + 1);
  }
}

}  // namespace

TPopupExtPresenter::TPopupExtPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs) : G(Globals), FDialogs(Dialogs) {}

void TPopupExtPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TPopupExtPresenter::FormCreate() {
  std::string value = G.IniRead(SectionProfil, KeyListExt, "");
  if (value.empty()) {
    value = std::string(kDefaultListExt);
    try {
      G.IniWrite(SectionProfil, KeyListExt, value);
    } catch (const std::exception& e) {
      // A failed write is only reported; the default list still serves from memory.
      FDialogs.Error(e.what());
    }
  }
  FListExt = SplitList(value);
  std::sort(FListExt.begin(), FListExt.end());
  FState.Known.clear();
  for (const std::string& e : FListExt) FState.Known.push_back(AnsiToUtf8(e));
  Changed();
}

void TPopupExtPresenter::Open(int ItemToEdit, const std::string* Text) {
  FItemToEdit = ItemToEdit;
  if (Text) FState.Text = *Text;
  FState.Visible = true;
  Changed();
}

void TPopupExtPresenter::Close() {
  FState.Visible = false;
  Changed();
}

void TPopupExtPresenter::OKClick() {
  const std::vector<std::string> parts = SplitExtensions(FState.Text);
  if (parts.empty()) {
    FDialogs.Error(std::string(kExtEmpty));
    return;
  }
  // Every part is checked before anything is handed over, so one refused part leaves the
  // exclusions and the list as they were.
  for (const std::string& part : parts) {
    switch (CheckExtension(part)) {
      case TExtensionFault::None: continue;
      case TExtensionFault::Empty: FDialogs.Error(std::string(kExtEmpty)); return;
      case TExtensionFault::LeadingDot: FDialogs.Error(std::string(kExtLeadingDot)); return;
      case TExtensionFault::Forbidden: FDialogs.Error(std::string(kExtForbidden)); return;
    }
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ",") + part;
  if (OnAddExt) OnAddExt(joined, FItemToEdit);
  addExtToListFile(Utf8ToAnsi(joined));  // every part was checked to fit the code page
  Close();
}

// Both sides are folded before the comparison, so "MP3" is not added beside "mp3". The entry stays
// in FListExt even when the write fails.
void TPopupExtPresenter::addExtToListFile(const std::string& Text) {
  const std::u32string folded = FoldText(AnsiToUtf8(Text));
  for (const std::string& e : FListExt)
    if (FoldText(AnsiToUtf8(e)) == folded) return;
  FListExt.push_back(Text);
  std::string value;
  for (const std::string& e : FListExt) value += e + ",";
  try {
    G.IniWrite(SectionProfil, KeyListExt, value);
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
  }
}
