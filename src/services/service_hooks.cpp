/*
 * One process-wide hook table, built on first call and shared by reference.
 */
#include "services/service_hooks.h"

ServiceHooks& service_hooks()
{
    static ServiceHooks hooks;
    return hooks;
}
