// Elsewhere there is no registry. The first key the launcher reads,
// SOFTWARE\Microsoft\Shared Tools\MSINFO with its value PATH, is presented as
// the full path of the desktop's system-information program when one is
// installed; every other key and value is missing.

#include "platform/sysinfokeys.h"
#include "platform/systemservices.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace vireon::platform {
namespace {

// Registry key names are compared without regard to case.
bool sameKeyName(const std::string& a, const char* b)
{
    return QString::fromLocal8Bit(a).compare(QString::fromLatin1(b), Qt::CaseInsensitive) == 0;
}

constexpr RegKey kInfoKey = 1;

// Searched for on the executable search path, in this order.
const char* const kInfoPrograms[] = {"hardinfo2", "hardinfo", "kinfocenter"};

std::string installedInfoProgram()
{
    for (const char* name : kInfoPrograms) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) return QFile::encodeName(found).toStdString();
    }
    return {};
}

class PortableServices final : public SystemServices {
public:
    long regOpenKey(std::uint32_t root, const std::string& path, std::uint32_t, std::uint32_t, RegKey* key) override
    {
        if (root != kHKeyLocalMachine || !sameKeyName(path, kSysInfoPathKey)) return kErrorFileNotFound;
        // The key is only there while the program it would name is installed.
        if (installedInfoProgram().empty()) return kErrorFileNotFound;
        *key = kInfoKey;
        return kErrorSuccess;
    }

    long regQueryValue(RegKey key, const std::string& name, std::uint32_t* type, unsigned char* data,
                       std::uint32_t* length) override
    {
        if (key != kInfoKey) return kErrorInvalidHandle;
        if (!sameKeyName(name, kSysInfoPathValue)) return kErrorFileNotFound;
        const std::string program = installedInfoProgram();
        if (program.empty()) return kErrorFileNotFound;
        // Stored as a REG_SZ is: the text with its terminating NUL.
        const std::uint32_t needed = static_cast<std::uint32_t>(program.size() + 1);
        *type = kRegSz;
        if (needed > *length) {
            *length = needed;
            return kErrorMoreData;
        }
        std::memcpy(data, program.c_str(), needed);
        *length = needed;
        return kErrorSuccess;
    }

    long regCloseKey(RegKey key) override { return key == kInfoKey ? kErrorSuccess : kErrorInvalidHandle; }

    bool fileExists(const std::string& path) override
    {
        if (path.empty() || path.find_first_of("*?") != std::string::npos) return false;
        // Registry paths are Windows paths: a backslash separates folders.
        std::string local = path;
        std::replace(local.begin(), local.end(), '\\', '/');
        const QFileInfo info(QFile::decodeName(QByteArray::fromStdString(local)));
        return info.isFile() && !info.isHidden();
    }

    bool startProgram(const std::string& path) override
    {
        if (path.empty()) return false;
        // The program itself, no arguments and no shell.
        return QProcess::startDetached(QFile::decodeName(QByteArray::fromStdString(path)), QStringList());
    }
};

}  // namespace

SystemServices& systemServices()
{
    static PortableServices services;
    return services;
}

}  // namespace vireon::platform
