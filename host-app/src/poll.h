// The 80 ms poll of the engine, the request window's life cycle and the end
// of the session.
#pragma once

#include "host_ui_state.h"

#include <QString>

inline constexpr int kPollIntervalMs = 80;
inline constexpr size_t kKeptLogLines = 100;

void poll_engine(HostUiState &state, MainWindow &window);
void end_session(HostUiState &state, MainWindow &window);

// "Disponible durante mm:ss".
QString availability_text(int32_t seconds);
// "Ver y controlar" / "Solo ver", " · Portapapeles ", "permitido" / "bloqueado".
QString request_summary_text(bool allow_control, bool allow_clipboard);
