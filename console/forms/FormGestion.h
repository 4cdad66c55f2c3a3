// The main menu: six tiles, the settings and exit buttons, the terms-of-use link, the
// connection warning, the hint line and the backup status line. It draws the presenter's state
// and forwards clicks and mouse moves to it.
#pragma once

#include <QWidget>
#include <map>
#include <vector>

#include "GestionPresenter.h"

class QGraphicsDropShadowEffect;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

class TFormGestion : public QWidget {
  Q_OBJECT

 public:
  TFormGestion(TGestionPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TGestionState& State);

  QPushButton* GestionDossier;
  QPushButton* GestionScheduler;
  QPushButton* GestionSauvegarde;
  QPushButton* GestionRestoreFull;
  QPushButton* GestionRestoreDir;
  QPushButton* GestionRestoreFile;
  QLabel* LabelWarning;
  QLabel* LabelHint;
  QLabel* ImgULVO;
  QToolButton* ButtonExit;
  QToolButton* ButtonParametrage;
  QPushButton* ButtonCGU;
  QWidget* LayoutSave;
  QLabel* voyantSave;
  QLabel* LabelSave;
  QWidget* LayoutDetailsSave;
  QLabel* LabelDetailSave;
  QProgressBar* pbDetailsSavePercent;
  QLabel* lbPercentSave;
  QWidget* ListBoxMain;  // holds the six tiles
  std::vector<QGraphicsDropShadowEffect*> TileShadows;  // each tile's shadow
  static constexpr int kTilePictureSize = 56;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  // A tile's picture: its name in the desktop's icon theme, and the built-in copy's file.
  struct TTilePicture {
    const char* ThemeName;
    const char* Bundled;
  };
  QPushButton* NewTile(const char* Name, TTilePicture Picture, const char* Title, const char* Subtitle,
                       const char* Hint);

  TGestionPresenter& FPresenter;
  std::map<QObject*, std::string> FHints;
};
