#pragma once
// Qt's own texts (dialog buttons, the folder dialog) in Chinese, like the program's.
class QCoreApplication;

// Qt's own texts (the folder dialog's "Look in:", "Choose", "Cancel", ...) in Simplified Chinese,
// like the rest of the window. The catalogue is built into the program.
void install_qt_translations(QCoreApplication &app);
