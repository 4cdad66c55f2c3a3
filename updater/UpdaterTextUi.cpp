/*
 * Shows the updater's state as plain text and reads its yes/no answers, over streams that must
 * outlive the object. StateChanged is given a whole state each time and prints only the title,
 * text or percentage that differs from the last one printed, which the object remembers. Messages
 * and errors go to the error stream, apart from the progress.
 */
#include "UpdaterTextUi.h"

#include <chrono>
#include <ctime>
#include <istream>
#include <ostream>
#include <thread>

TUpdaterTextUi::TUpdaterTextUi(std::istream& In, std::ostream& Out, std::ostream& Err, bool RealPauses)
    : FIn(In), FOut(Out), FErr(Err), FRealPauses(RealPauses) {}

void TUpdaterTextUi::StateChanged(const TUpdaterState& State) {
  if (State.Title != FTitle) {
    FTitle = State.Title;
    if (!FTitle.empty()) FOut << "== " << FTitle << " ==" << std::endl;
  }
  if (State.InfosVisible && State.Infos != FInfos) {
    FInfos = State.Infos;
    FOut << FInfos << std::endl;
  }
  // Whole tens of percent only, so that a download does not flood the terminal.
  if (State.ProgressVisible && State.ProgressMax > 0) {
    // The cast drops the fraction before the last multiplication: 47 of 100 gives 4, then 40.
    const int percent = static_cast<int>(State.ProgressValue * 10 / State.ProgressMax) * 10;
    if (percent != FPercent) {
      FPercent = percent;
      FOut << "   " << percent << " %" << std::endl;
    }
  }
}

void TUpdaterTextUi::ShowMessage(const std::string& Text) { FErr << Text << std::endl; }

bool TUpdaterTextUi::AskYesNo(const std::string& Text) {
  FOut << Text << " (o/n) " << std::flush;
  std::string answer;
  // End of input counts as no, like any answer outside the four accepted below.
  if (!std::getline(FIn, answer)) {
    FOut << std::endl;
    return false;
  }
  return answer == "o" || answer == "O" || answer == "oui" || answer == "Oui";
}

void TUpdaterTextUi::ShowError(const std::string& Text, TErrorButtons) { FErr << "Erreur : " << Text << std::endl; }

void TUpdaterTextUi::Pause(int Milliseconds) {
  if (FRealPauses) std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

std::string TUpdaterTextUi::TimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}
