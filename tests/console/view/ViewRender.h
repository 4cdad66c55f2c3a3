// What the console's window tests share: the window shown at the size the renders use, and a
// state saved as a PNG under $ULVO_RENDER_DIR when it is set (for review by eye).
#pragma once

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

namespace viewtest {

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

inline void Show(QWidget& W) {
  W.show();
  W.resize(1280, 780);
  QVERIFY(QTest::qWaitForWindowExposed(&W));
}

}  // namespace viewtest
