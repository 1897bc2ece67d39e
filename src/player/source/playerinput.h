#pragma once

#include <QString>
#include <memory>

#include "player/source/ownedfd.h"

namespace vireon {

// What libVLC is to open for one try of an address.
struct PlayerInput {
    QString location;  // the address tried (after playlists): its words, and what libVLC opens without `fd`
    // When set, libVLC reads this local socket ("fd://N") instead of
    // connecting itself: the stream is already open and is fed to it.
    std::shared_ptr<OwnedFd> fd;
};

}  // namespace vireon
