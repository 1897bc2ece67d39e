/*
 * Closes the held descriptor on Unix only.
 */
#include "player/source/ownedfd.h"

#include <QtGlobal>
#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace vireon {

OwnedFd::~OwnedFd()
{
#if defined(Q_OS_UNIX)
    // Descriptor 0 is valid, negatives are not.
    if (m_fd >= 0) ::close(m_fd);
#endif
}

}  // namespace vireon
