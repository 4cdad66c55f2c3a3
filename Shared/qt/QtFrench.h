// The programs speak French whatever the desktop's language: Qt's own texts (the file and
// folder pickers, the standard buttons, the edit boxes' menus) are put in French too.
#pragma once

class QCoreApplication;

// Installs Qt's French translations on App (from the folder Qt reads its translations from,
// else a "translations" folder beside the program) and makes French the default locale.
// False when no translation file was found: Qt's texts then stay in English.
bool InstallQtFrench(QCoreApplication& App);
