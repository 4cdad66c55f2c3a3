// The extension picker's rules without a toolkit: the known extensions of [PROFIL] "ListExt"
// (with their default), the check of what was typed, and its hand-over to the exclusion
// editor.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "U_Globale.h"

inline constexpr std::string_view kPopupExtCaption = "Selection d'extension";
inline constexpr std::string_view kPopupExtInfo1 =
    "Veuillez entrer une extension valide sans le point de début d'extension  (exemple: mp3)";
inline constexpr std::string_view kPopupExtInfo2 =
    "Vous pouvez en ajouter plusieurs en les séparants par des virgules (exemple: mp3,avi,jpg)";
inline constexpr std::string_view kDefaultListExt =
    "aac,avi,bat,bmp,doc,docx,exe,gif,gz,htm,html,iso,jpeg,jpg,jpe,mkv,mp3,pdf,png,pps,ppt,rar,tar,tar.gz,torrent,"
    "xls,xlsx,wav,zip,xml,odt,odp,ods,odg,pst,flv,pptx";
inline constexpr std::string_view kExtEmpty = "Erreur\r\nVeuillez  entrer une extension valide";
inline constexpr std::string_view kExtLeadingDot = "Erreur\r\nL'extension ne doit pas commencer par un point";
inline constexpr std::string_view kExtForbidden =
    "Erreur\r\nLe nom d'extension n'est pas valide. Caractères interdits: > < : / \\ | ? * [ ] ";

struct TPopupExtState {
  std::string Caption{kPopupExtCaption};
  std::string Text;                // ComboEdit1 (UTF-8)
  std::vector<std::string> Known;  // its drop-down list (UTF-8), fixed after FormCreate
  bool Visible = false;
};

class TPopupExtPresenter {
 public:
  TPopupExtPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs);

  const TPopupExtState& State() const { return FState; }
  std::function<void(const TPopupExtState&)> OnChanged;
  // The checked extensions (UTF-8, joined by ",") for the exclusion editor's AddExt.
  std::function<void(const std::string& Text, int ItemToEdit)> OnAddExt;

  // Reads the known extensions, writing the default list when the key is empty (once, at
  // console start).
  void FormCreate();
  // Shows the window for the item ItemToEdit (-1: new extensions); Text, when given, replaces
  // the typed text.
  void Open(int ItemToEdit, const std::string* Text);
  void TextChanged(const std::string& Text) { FState.Text = Text; }
  // Also the Enter key: checks the text, hands it over, remembers it and closes; a refused
  // text is told and the window stays.
  void OKClick();
  void Close();

  // Adds a text (ANSI) to the known extensions unless it is there in any case, and stores the
  // list.
  void addExtToListFile(const std::string& Text);
  const std::vector<std::string>& listExt() const { return FListExt; }
  int itemToEdit() const { return FItemToEdit; }

 private:
  void Changed();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  TPopupExtState FState;
  std::vector<std::string> FListExt;  // ANSI
  int FItemToEdit = -1;
};
