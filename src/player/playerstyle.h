#pragma once

#include <QIcon>
#include <QRgb>
#include <QString>

namespace vireon::playerstyle {

// The player sits on a navy window (#000080) among silver buttons (#C0C0C0),
// a pale green search box (#C0FFC0) and red number labels (#FF0000). Its bar
// and status line take their colours from those, so they read as part of the
// window rather than as a stock panel dropped into it.
inline constexpr QRgb kBarTop = 0xff16168e;     // a touch lighter than the window's navy...
inline constexpr QRgb kBarBottom = 0xff00006a;  // ...to a touch darker
inline constexpr QRgb kBarRim = 0xff3838b4;     // the bar's top edge, like a raised control's light bevel
inline constexpr QRgb kStatusGround = 0xff000058;
inline constexpr QRgb kTrack = 0xff000048;   // under the buffering line and the volume
inline constexpr QRgb kAccent = 0xffc0ffc0;  // the search box's pale green: progress, volume
inline constexpr QRgb kIcon = 0xffe0e0e0;    // the window buttons' silver, lifted for the dark ground
inline constexpr QRgb kIconHover = 0xffffffff;
inline constexpr QRgb kIconDisabled = 0xff5c5ca8;
inline constexpr QRgb kText = 0xffd0d0d8;
inline constexpr QRgb kFailureText = 0xffff8c8c;  // the labels' red, lightened to be read on navy
inline constexpr QRgb kLive = 0xffff0000;

// One of the bar's pictures (":/player/<name>.svg"), drawn at 1x and 2x in
// the bar's colours for the normal, hovered and disabled looks. `onName`, if
// given, is the picture shown while the button is checked.
QIcon icon(const QString& name, const QString& onName = {});

// The icons' size on the bar, in device-independent pixels: the SVGs are
// drawn on this grid, so their straight edges fall on whole pixels.
inline constexpr int kIconSize = 18;

}  // namespace vireon::playerstyle
