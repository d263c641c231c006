// What the Win32 window and a later start agree on to hand over paths.
#pragma once

#include "platform/win32/win32.h"

namespace tomeshift::win32 {

// The main window's class, by which a later start finds the open window.
inline constexpr wchar_t kMainWindowClass[] = L"TomeshiftMainWindow";

// WM_COPYDATA of the main window, from the sender's window: queues the
// handed paths as a drop; false, taking nothing, for data of any other kind
// or from a sender that is no start of this user's in this session.
bool ReceiveHandedPaths(const COPYDATASTRUCT& data, HWND sender);

}  // namespace tomeshift::win32
