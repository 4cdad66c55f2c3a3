#include "Pictures.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

// The built-in pictures live in this static library: their registration must be asked for.
static void InitConsoleIcons() { Q_INIT_RESOURCE(ConsoleIcons); }

QIcon BundledPicture(const char* Bundled) {
  static const bool registered = (InitConsoleIcons(), true);
  (void)registered;
  const QIcon icon(QStringLiteral(":/icons/") + QString::fromLatin1(Bundled));
  return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

QIcon ThemePicture(const char* ThemeName, const char* Bundled) {
  return QIcon::fromTheme(QString::fromLatin1(ThemeName), BundledPicture(Bundled));
}

QPixmap LogoPixmap(int Height) {
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QFont font;
  font.setPixelSize(Height * 3 / 4);
  font.setBold(true);
  const QString name = QStringLiteral("ulvo");
  const int gap = Height / 5;
  const int width = Height + gap + QFontMetrics(font).horizontalAdvance(name) + 2;
  QPixmap pixmap(QSize(width, Height) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);

  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The mark: a rounded square in the product's blues holding a white circling arrow (a copy
  // kept and brought back).
  const QRectF mark(1, 1, Height - 2, Height - 2);
  QLinearGradient fill(mark.topLeft(), mark.bottomRight());
  fill.setColorAt(0, QColor(0x1f, 0x7f, 0xc4));
  fill.setColorAt(1, QColor(0x22, 0xa6, 0xa0));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(mark, Height / 5.0, Height / 5.0);
  const qreal pen = Height / 9.0;
  const QRectF ring = mark.adjusted(Height / 4.0, Height / 4.0, -Height / 4.0, -Height / 4.0);
  p.setPen(QPen(Qt::white, pen, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(ring, 100 * 16, 290 * 16);  // from the top, counter-clockwise, leaving a gap
  // The arrow's head at the top end of the ring, pointing right.
  const QPointF tip(ring.center().x() + pen * 0.9, ring.top());
  QPainterPath head;
  head.moveTo(tip + QPointF(pen * 0.6, 0));
  head.lineTo(tip + QPointF(-pen * 0.9, -pen * 1.3));
  head.lineTo(tip + QPointF(-pen * 0.9, pen * 1.3));
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(head);
  // The name.
  p.setFont(font);
  p.setPen(QColor(0x1b, 0x4f, 0x72));
  p.drawText(QRectF(Height + gap, 0, width - Height - gap, Height), Qt::AlignLeft | Qt::AlignVCenter, name);
  return pixmap;
}
