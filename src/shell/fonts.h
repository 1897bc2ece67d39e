#pragma once

namespace vireon {

// The windows are designed with Windows faces (MV Boli, MS UI Gothic, OCR A
// Extended, ...). Where a face is missing, this names the nearest face that
// the free font packages offer, so the captions keep roughly their width.
void installFontSubstitutes();

}  // namespace vireon
