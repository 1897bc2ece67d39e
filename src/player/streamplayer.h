#pragma once

#include <QString>

namespace vireon {

// The one operation the rest of the program has on a media player: hand it an
// address to open and play. A new address replaces whatever was loaded; the
// call returns at once and its outcome is never read back.
class StreamPlayer {
public:
    virtual ~StreamPlayer() = default;
    virtual void PlayStream(const QString& address) = 0;
};

}  // namespace vireon
