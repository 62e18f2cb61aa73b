#include "x11_shm.h"

#include "x11_guard.h"

#include <sys/ipc.h>
#include <sys/shm.h>

bool x11_shm_attach(Display *d, XShmSegmentInfo *shm, size_t size) {
    shm->shmaddr = nullptr;
    shm->shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm->shmid < 0) return false;
    char *addr = static_cast<char *>(shmat(shm->shmid, nullptr, 0));
    // Marked for removal at once: it goes away when both sides detach.
    shmctl(shm->shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<char *>(-1)) return false;
    shm->shmaddr = addr;
    shm->readOnly = False;
    XShmAttach(d, shm);
    if (x11_guard_sync_failed(d)) {
        shmdt(shm->shmaddr);
        shm->shmaddr = nullptr;
        return false;
    }
    return true;
}

void x11_shm_detach(Display *d, XShmSegmentInfo *shm, bool dead) {
    if (!shm->shmaddr) return;
    if (!dead) {
        XShmDetach(d, shm);
        x11_guard_sync_failed(d);
    }
    shmdt(shm->shmaddr);
    shm->shmaddr = nullptr;
}

bool x11_root_size(Display *d, int *width, int *height) {
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    Status ok = XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
    if (x11_guard_sync_failed(d) || !ok) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}
