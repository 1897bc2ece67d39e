#pragma once

#include <QString>
#include <memory>

#include "player/source/ownedfd.h"

namespace vireon {

// What libVLC is to open for one try of an address.
struct PlayerInput {
    QString location;  // the address tried (after playlists), for the words
    // The local socket libVLC reads ("fd://N"): the stream is already open
    // and is fed to it, so libVLC connects to nothing itself.
    std::shared_ptr<OwnedFd> fd;
};

}  // namespace vireon
