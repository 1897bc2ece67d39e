#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

// The parsers of untrusted bytes, each run on one input with the properties
// it must keep whatever the input: a broken one aborts with a message (the
// sanitizers catch reads out of bounds and undefined behaviour on their own).
namespace vireon::fuzz {

enum class Target : std::uint8_t {
    Join,         // TsJoin, in pieces, with its output metered as the feed does
    Meter,        // ReserveMeter in each format, whole and in pieces
    Mmsh,         // mmsh::Deframer, whole and in pieces
    WmPlaylist,   // wmplaylist::classify, parse and followable
    Dash,         // dash::parse
    ChannelList,  // ChannelList::match
    Endpoints,    // EndpointTable::parse
    Hls,          // hls::parse, master and media playlists
    Timeline,     // TsTimeline, in pieces, as a stream and in segments
    Count
};

const char* nameOf(Target target);

// How many bytes of settings a target's input begins with.
int settingsBytes(Target target);

// `input` begins with a few bytes of settings (how it is cut into pieces,
// limits), see fuzztargets.cpp; the rest is what the parser reads.
void run(Target target, const QByteArray& input);

// The first byte picks the target (modulo the number of targets).
void runTagged(const std::uint8_t* data, std::size_t size);

// How the join's inputs ended so far, so that a run shows it reached the
// join's own work and not only its giving up.
struct JoinOutcomes {
    long joined = 0, gaveUp = 0;
};
JoinOutcomes joinOutcomes();
// How many of the timeline's inputs it found a break of the clock in.
long timelineBreaks();

}  // namespace vireon::fuzz
