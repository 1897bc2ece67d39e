#pragma once

#include <QHashFunctions>
#include <QLatin1StringView>
#include <QMetaType>
#include <QString>

namespace vireon {

// A window of the program, named by a constant, never by a string: a
// misspelt window is a compile error, not a failure at run time. The name is
// the window's form name, also its object name.
class WindowId {
public:
    static const WindowId Form1;
    static const WindowId frmAbout;
    static const WindowId frmcinfo;
    static const WindowId frmshutdown;

    // A window beside the program's four (a test's stand-in or anchor).
    static constexpr WindowId other(const char* name) { return WindowId(name); }

    constexpr WindowId() = default;
    QString name() const { return QLatin1StringView(m_name); }
    friend bool operator==(WindowId a, WindowId b) { return a.name() == b.name(); }
    friend size_t qHash(WindowId id, size_t seed = 0) { return qHash(id.name(), seed); }

private:
    constexpr explicit WindowId(const char* name) : m_name(name) {}
    const char* m_name = "";
};

inline constexpr WindowId WindowId::Form1{"Form1"};
inline constexpr WindowId WindowId::frmAbout{"frmAbout"};
inline constexpr WindowId WindowId::frmcinfo{"frmcinfo"};
inline constexpr WindowId WindowId::frmshutdown{"frmshutdown"};

}  // namespace vireon

Q_DECLARE_METATYPE(vireon::WindowId)
