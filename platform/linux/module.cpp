// Pinning the shared object that holds this code (RTLD_NODELETE).
#include "platform/module.h"

#include <dlfcn.h>

int plat_module_pin(void) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&plat_module_pin), &info) == 0 || !info.dli_fname) return -1;
    // Taking a reference with RTLD_NODELETE marks the object as never unloaded;
    // the reference itself is given back at once.
    void *h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!h) return -1;
    dlclose(h);
    return 0;
}
