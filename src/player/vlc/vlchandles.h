#pragma once

#include <vlc/vlc.h>

#include <memory>

namespace vireon::vlc {

// Owning handles for libVLC objects: each releases its object once.
// Releasing a media player stops it first, which can block; only the player
// worker thread lets these go.
struct InstanceRelease {
    void operator()(libvlc_instance_t* p) const { libvlc_release(p); }
};
struct MediaRelease {
    void operator()(libvlc_media_t* p) const { libvlc_media_release(p); }
};
struct PlayerRelease {
    void operator()(libvlc_media_player_t* p) const { libvlc_media_player_release(p); }
};

using Instance = std::unique_ptr<libvlc_instance_t, InstanceRelease>;
using Media = std::unique_ptr<libvlc_media_t, MediaRelease>;
using Player = std::unique_ptr<libvlc_media_player_t, PlayerRelease>;

}  // namespace vireon::vlc
