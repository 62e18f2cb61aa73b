// The connector's diagnostic report: version, protocol, connection
// settings, the status line and the activity log, with every secret masked.
#pragma once

#include "vxl.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The save dialog and the result box, supplied by the window (and by tests).
typedef struct vxl_diagnostic_ui {
    void *ctx;
    // Asks for the file to write, proposing a name; 1 with the path in out,
    // 0 when the user cancelled.
    int (*ask_path)(void *ctx, const char *proposed, char *out, size_t out_size);
    // Shows the outcome with the caption "vexal"; returns the box's result.
    int (*show_result)(void *ctx, const char *text, int is_error);
} vxl_diagnostic_ui;

// Runs the dialog, writes the report and tells the outcome. Returns the
// result box's value, or 0 when the dialog was cancelled or memory ran out.
int vxl_diagnostic_save(const vxl_diagnostic_ui *ui, const char *label, const vxl_client_cfg *cfg,
                        const char *status_text, const char *log_text, uint64_t start_tick);
// Writes the report to path; 1 when all of it was written and the file
// closed cleanly, else 0.
int vxl_diagnostic_write(const char *path, const char *label, const vxl_client_cfg *cfg, const char *status_text,
                         const char *activity_text, uint64_t start_tick);
// Replaces every occurrence of secret in text with as many '*'.
void redact(char *text, const char *secret);

#ifdef __cplusplus
}
#endif
