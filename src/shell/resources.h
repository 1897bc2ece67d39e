#pragma once

namespace vireon {
// Registers the program's compiled-in pictures; cheap after the first call.
void ensureResources();
}  // namespace vireon
