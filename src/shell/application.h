#pragma once

#include <QApplication>

namespace vireon {

// The program's application object. An error that escapes any handler is
// reported in a message box captioned with the title, then the program ends
// with a non-zero status.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    static void reportUntrappedError(const QString& what);
};

}  // namespace vireon
