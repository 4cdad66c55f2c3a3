#include "RunReport.h"

#include <cstdio>

#include "CodePage.h"
#include "CommonUtils.h"

namespace {

std::string MiB(int64_t Bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f Mio", static_cast<double>(Bytes) / (1024.0 * 1024.0));
  return text;
}

// A text of the run, made for one line of a terminal: our own line breaks become blanks,
// what is left of control characters is escaped.
std::string Shown(const std::string& Ansi) {
  std::string text = AnsiToUtf8(Ansi);
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.replace(at, 2, " ");
  return EscapeControlChars(text);
}

// The first Width characters of a UTF-8 text.
std::string CutToWidth(const std::string& Text, int Width) {
  int chars = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == Width) return Text.substr(0, i);
  }
  return Text;
}

}  // namespace

int ExitStatusOf(TBackupOutcome Outcome, const TLeftOut& LeftOut) {
  if (Outcome == TBackupOutcome::Stopped) return kExitStopped;
  return LeftOut.Total() > 0 ? kExitLeftOut : kExitCompleted;
}

TProgressView::TProgressView(std::ostream& Out, bool Terminal, int Width, TClock Clock)
    : FOut(Out), FTerminal(Terminal), FWidth(Width), FClock(Clock ? std::move(Clock) : [] {
        return std::chrono::steady_clock::now();
      }) {
  FStart = FClock();
}

void TProgressView::Report(int32_t Count, int32_t Done, int64_t Size, int64_t SizeDone, const std::string& Set,
                           const std::string& File, const std::string& Info) {
  if (!FTerminal) {
    std::string line = "[" + std::to_string(Done) + "/" + std::to_string(Count) + " fichiers, " + MiB(SizeDone) +
                       "/" + MiB(Size) + "] " + Shown(!Info.empty() ? Info : Set);
    if (!File.empty()) line += " " + Shown(File);
    FOut << line << "\n" << std::flush;
    return;
  }
  const double seconds = std::chrono::duration<double>(FClock() - FStart).count();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f Mio/s",
                seconds > 0 ? static_cast<double>(SizeDone) / (1024.0 * 1024.0) / seconds : 0.0);
  std::string line = Shown(!Set.empty() ? Set : Info) + " | " + std::to_string(Done) + "/" + std::to_string(Count) +
                     " fichiers | " + MiB(SizeDone) + "/" + MiB(Size) + " | " + rate;
  if (!File.empty()) line += " | " + Shown(File);
  // A line longer than the terminal would wrap, and the next report could not replace it.
  if (FWidth > 1) line = CutToWidth(line, FWidth - 1);
  FOut << "\r" << line << "\x1B[K" << std::flush;
  FLineOpen = true;
}

void TProgressView::Finish() {
  if (FLineOpen) FOut << "\n" << std::flush;
  FLineOpen = false;
}

std::string CompletedMessage(const TBackupClient& Client, double Seconds) {
  const TProgressInfo& info = Client.ProgressInfo();
  const TLeftOut& leftOut = Client.LeftOut();
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2f s (%.1f MB/s)", Seconds,
                Seconds > 0 ? static_cast<double>(info.FTotalFileSizeDone) / 1e6 / Seconds : 0.0);
  // Files sent are the committed ones: a file that failed on the way counts as done for the
  // progress, never as sent.
  std::string text = leftOut.Total() > 0 ? "Sauvegarde terminée avec des fichiers non sauvegardés : "
                                          : "Sauvegarde terminée : ";
  text += std::to_string(Client.CommittedFiles()) + " fichiers envoyés, " + std::to_string(info.FTotalFileSizeDone) +
          " octets, en " + rate + " ; taille utilisée du support : " + std::to_string(Client.SizeUsed()) +
          " octets.\n";
  if (leftOut.Total() > 0) text += "Non sauvegardés : " + leftOut.Summary() + ".\n";
  if (!Client.RunErrorLines().empty()) {
    text += "Erreurs de la sauvegarde :\n";
    for (const std::string& line : Client.RunErrorLines()) text += "  ! " + EscapeControlChars(line) + "\n";
  }
  return text;
}
