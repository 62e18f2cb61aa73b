// Shared libraries through dlopen/dlsym.
#include "platform/dynload.h"

#include <dlfcn.h>
#include <stdio.h>

namespace {

void put_error(char *err, size_t err_size, const char *fallback) {
    if (!err || err_size == 0)
        return;
    const char *text = dlerror();
    snprintf(err, err_size, "%s", text ? text : fallback);
}

}  // namespace

plat_library *plat_library_open(const char *path, char *err, size_t err_size) {
    if (!path || !*path) {
        if (err && err_size)
            snprintf(err, err_size, "%s", "no library path");
        return nullptr;
    }
    dlerror();
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        put_error(err, err_size, "the library could not be loaded");
        return nullptr;
    }
    return static_cast<plat_library *>(handle);
}

void *plat_library_symbol(plat_library *lib, const char *name, char *err, size_t err_size) {
    if (!lib || !name) {
        if (err && err_size)
            snprintf(err, err_size, "%s", "no library or symbol name");
        return nullptr;
    }
    dlerror();
    void *sym = dlsym(lib, name);
    // A symbol may legitimately be null; only dlerror tells a missing one apart.
    const char *text = dlerror();
    if (text) {
        if (err && err_size)
            snprintf(err, err_size, "%s", text);
        return nullptr;
    }
    if (!sym && err && err_size)
        snprintf(err, err_size, "%s: symbol is null", name);
    return sym;
}

void plat_library_close(plat_library *lib) {
    if (lib)
        dlclose(lib);
}
