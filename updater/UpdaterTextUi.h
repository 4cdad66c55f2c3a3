// The updater in a terminal: steps and progress on standard output, errors on standard
// error, questions answered "o" or "n" on standard input (no answer is No).
#pragma once

#include <cstdio>
#include <iosfwd>

#include "MainUpdater.h"

class TUpdaterTextUi : public IUpdaterUi {
 public:
  TUpdaterTextUi(std::istream& In, std::ostream& Out, std::ostream& Err, bool RealPauses = true);

  void StateChanged(const TUpdaterState& State) override;
  void ShowMessage(const std::string& Text) override;
  bool AskYesNo(const std::string& Text) override;
  void ShowError(const std::string& Text, TErrorButtons Buttons) override;
  void Pause(int Milliseconds) override;
  void ProcessMessages() override {}
  void CloseWindow() override { FClosed = true; }
  std::string TimeText() override;
  bool Closed() const { return FClosed; }

 private:
  std::istream& FIn;
  std::ostream& FOut;
  std::ostream& FErr;
  bool FRealPauses;
  bool FClosed = false;
  std::string FTitle, FInfos;
  int FPercent = -1;
};
