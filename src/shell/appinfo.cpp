/*
 * Returns the title, version numbers and company name from compile-time macros, so no call order
 * matters and nothing is stored.
 */
#include "shell/appinfo.h"

#include "vireon_version.h"

namespace vireon {

QString App::Title() { return QStringLiteral(VIREON_TITLE); }
int App::Major() { return VIREON_VERSION_MAJOR; }
int App::Minor() { return VIREON_VERSION_MINOR; }
int App::Revision() { return VIREON_VERSION_PATCH; }
QString App::CompanyName() { return QStringLiteral(VIREON_COMPANY); }

}  // namespace vireon
