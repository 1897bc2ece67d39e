#include "shell/resources.h"

#include <QtGlobal>

static void initVireonResources() { Q_INIT_RESOURCE(vireon); }

namespace vireon {

void ensureResources()
{
    static const bool done = (initVireonResources(), true);
    (void)done;
}

}  // namespace vireon
