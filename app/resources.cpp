#include "app/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function at global scope, so it cannot sit in a
// function of a namespace.
static void InitSentrelResources()
{
    Q_INIT_RESOURCE(sentrel);
}

void InitResources()
{
    static const bool Done = (InitSentrelResources(), true);
    (void)Done;
}
