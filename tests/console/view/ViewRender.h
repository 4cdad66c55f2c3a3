// What the console's window tests share: the screen the window is on, the window shown at the
// size the console gives it there, and a state saved as a PNG under $ULVO_RENDER_DIR when it
// is set (for review by eye).
//
// The screen is 1920 x 1080 with a 40-pixel task bar unless $ULVO_RENDER_SCREEN ("1366x768")
// and $ULVO_RENDER_TASKBAR (its height in pixels) say otherwise; $ULVO_RENDER_MAXIMISED=1
// shows the window as large as the work area lets it be.
#pragma once

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <algorithm>

#include "ConsoleTestDoubles.h"
#include "WindowPosition.h"

namespace viewtest {

// The title bar a desktop puts above a window, for the size the window gets.
inline constexpr int kTitleBar = 28;

inline TDisplay RenderDisplay() {
  int width = 1920, height = 1080;
  const QStringList size = qEnvironmentVariable("ULVO_RENDER_SCREEN").split(QLatin1Char('x'));
  if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0) width = size[0].toInt(), height = size[1].toInt();
  bool set = false;
  const int taskbar = qEnvironmentVariableIntValue("ULVO_RENDER_TASKBAR", &set);
  return {{0, 0, width, height}, {0, 0, width, height - (set ? taskbar : 40)}, true};
}

// The displays the console's window tests run on.
inline const IDisplays& Screen() {
  static const TFixedDisplays screen({RenderDisplay()});
  return screen;
}

inline void Save(QWidget& W, const char* Name) {
  const QString dir = qEnvironmentVariable("ULVO_RENDER_DIR");
  // A slide from one screen to the next is shown at its end.
  for (QAbstractAnimation* a : W.findChildren<QAbstractAnimation*>(QStringLiteral("FloatAnimationPrincipale")))
    if (a->state() == QAbstractAnimation::Running) a->setCurrentTime(a->totalDuration());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Let the layouts take in the last state before the picture.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QImage image = W.grab().toImage();
  QVERIFY(!image.isNull());
  if (!dir.isEmpty()) {
    QDir().mkpath(dir);
    QVERIFY(image.save(dir + "/" + Name + ".png"));
  }
}

// The window at the console's first size (1280 x 780) as it fits the work area under a title
// bar, or at the whole work area's size when maximised. The console's window is told of that
// title bar, as a desktop's frame would tell it.
template <typename TWindow>
void Show(TWindow& W) {
  W.show();
  if constexpr (requires { W.FrameKnown(TFrameMargins{}); }) W.FrameKnown({0, kTitleBar, 0, 0});
  const TRect area = RenderDisplay().WorkArea;
  const bool maximised = qEnvironmentVariableIntValue("ULVO_RENDER_MAXIMISED") == 1;
  const int width = maximised ? area.Width() : std::min(1280, area.Width());
  const int height = maximised ? area.Height() - kTitleBar : std::min(780, area.Height() - kTitleBar);
  W.resize(width, height);
  QVERIFY(QTest::qWaitForWindowExposed(&W));
}

}  // namespace viewtest
