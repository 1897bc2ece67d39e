#pragma once

#include <QString>

namespace vireon {

// The application object's metadata, generated from the project version.
struct App {
    static QString Title();  // "Vireon 1.00"
    static int Major();
    static int Minor();
    static int Revision();
    static QString CompanyName();
};

}  // namespace vireon
