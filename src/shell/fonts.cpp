/*
 * Registers substitute families with Qt for a fixed table of faces, skipping those already
 * installed. No font is loaded here; Qt consults the lists later, when a requested face cannot be
 * found.
 */
#include "shell/fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace vireon {

void installFontSubstitutes()
{
    struct Substitute {
        const char* face;
        // In order of preference: Qt tries the first name first.
        QStringList nearest;
    };
    const Substitute table[] = {
        {"MV Boli", {"Liberation Sans Narrow", "Liberation Sans", "DejaVu Sans Condensed"}},
        {"MS UI Gothic", {"Liberation Sans Narrow", "Liberation Sans", "DejaVu Sans Condensed"}},
        {"MS Sans Serif", {"Liberation Sans", "DejaVu Sans"}},
        {"OCR A Extended", {"Liberation Mono", "DejaVu Sans Mono"}},
        {"Narkisim", {"Liberation Serif", "DejaVu Serif"}},
        {"Myriad Web Pro", {"Liberation Sans", "DejaVu Sans"}},
        {"Kristen ITC", {"Liberation Sans", "DejaVu Sans"}},
        {"FreesiaUPC", {"Liberation Sans Narrow", "Liberation Sans", "DejaVu Sans"}},
    };
    // The font database needs a QGuiApplication, so this must run after the application's base
    // constructor.
    const QStringList installed = QFontDatabase::families();
    for (const Substitute& s : table) {
        const QString face = QLatin1String(s.face);
        // Case-sensitive, so the table must spell a face as the database does.
        if (installed.contains(face)) continue;
        QFont::insertSubstitutions(face, s.nearest);
    }
}

}  // namespace vireon
