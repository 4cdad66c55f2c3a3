// What ulvoBackupRun shows while a backup runs and when it ends, and the status it exits with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "SaveClient.h"

// Exit statuses of ulvoBackupRun.
inline constexpr int kExitCompleted = 0;  // every file of the sources is in the backup
inline constexpr int kExitFailed = 1;     // the run failed: the backup is not complete
inline constexpr int kExitUsage = 2;      // bad arguments or a source refused before the run
inline constexpr int kExitStopped = 3;    // stopped by a signal
inline constexpr int kExitLeftOut = 4;    // completed, but files or folders were left out

int ExitStatusOf(TBackupOutcome Outcome, const TLeftOut& LeftOut);

// The run's progress reports as the user sees them. On a terminal: one line rewritten in
// place (step, files, bytes, rate), cut to the terminal's width; otherwise one plain line per
// report, for logs and pipes. Texts from the run (ANSI code page) are shown in UTF-8 with
// their control characters escaped.
class TProgressView {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  TProgressView(std::ostream& Out, bool Terminal, int Width, TClock Clock = nullptr);
  void Report(int32_t Count, int32_t Done, int64_t Size, int64_t SizeDone, const std::string& Set,
              const std::string& File, const std::string& Info);
  // Leaves the line in place and moves to the next one, so that what follows starts clean.
  void Finish();

 private:
  std::ostream& FOut;
  bool FTerminal;
  int FWidth;
  TClock FClock;
  std::chrono::steady_clock::time_point FStart;
  bool FLineOpen = false;
};

// The final lines of a completed run: the files sent, what was left out and why, then every
// error line of the run (escaped).
std::string CompletedMessage(const TBackupClient& Client, double Seconds);
