/*
 * Runs the routine on its own thread and keeps its text under FLock for a polling owner. The lock
 * covers just the hand-over of the handle and the text, so polling never waits for the routine.
 */
#include "PersoThread.h"

#include <exception>

TPersoThread::TPersoThread(bool CreateSuspended, TRoutine Routine) : FRoutine(std::move(Routine)) {
  if (!CreateSuspended) Start();
}

TPersoThread::~TPersoThread() { WaitFor(); }

void TPersoThread::Start() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FStarted) return;
  FStarted = true;
  FThread = std::thread([this] { Execute(); });
}

void TPersoThread::WaitFor() {
  // Joining with FLock held would deadlock, since Execute takes it to store the text.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(FLock);
    thread.swap(FThread);
  }
  if (thread.joinable()) thread.join();
}

std::string TPersoThread::getErrorMessage() const {
  std::lock_guard<std::mutex> lock(FLock);
  return errorMessage;
}

void TPersoThread::Execute() {
  std::string text;
  try {
    if (FRoutine) text = FRoutine();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Erreur inconnue.";
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    errorMessage = std::move(text);
  }
  FTerminated.store(true);
}
