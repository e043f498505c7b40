/*
 * Registers both resource sets once, through a static initialised on first call.
 */
#include "ui/ResourceInit.h"

#include <QtGlobal>

void EnsureTarvikResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    Q_UNUSED(done);
}
