// The console's pictures: the product logo, drawn here, and the main menu's pictures, taken
// from the desktop's icon theme with copies of a free theme's pictures built in for desktops
// whose theme lacks them (icons/ICONS.txt names the theme and its licence).
#pragma once

#include <QIcon>
#include <QPixmap>

// The desktop theme's picture named ThemeName, else the built-in copy ":/icons/<Bundled>".
QIcon ThemePicture(const char* ThemeName, const char* Bundled);
// The built-in copy alone (null when it is not built in).
QIcon BundledPicture(const char* Bundled);
// The product logo, Height pixels high: its mark and the name "ulvo".
QPixmap LogoPixmap(int Height);
