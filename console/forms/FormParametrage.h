// The connection settings screen's place in the main window: for now its host and port fields
// and the way back, so that a first start has somewhere to go.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

class TFormParametrage : public QWidget {
  Q_OBJECT

 public:
  explicit TFormParametrage(QWidget* Parent = nullptr);
  std::function<void()> OnBack;

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QLineEdit* EHost;
  QLineEdit* EditPort;
};
