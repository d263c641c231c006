// The handover between starts on Windows: WM_COPYDATA to the open window of
// this desktop, sent only to a window whose process runs as this user, and
// taken only from a start that runs as this user in this session.
#include "platform/win32/win32.h"

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handed_paths.h"
#include "platform/instance.h"
#include "platform/state_files.h"
#include "platform/win32/handover_win32.h"
#include "platform/window.h"

namespace tomeshift {

namespace {

using win32::FromWide;
using win32::Wide;

// Tells the handover from any other WM_COPYDATA: "TSHP".
constexpr ULONG_PTR kHandedPathsId = 0x54534850;
// A window busy with a drop answers between two books.
constexpr UINT kAnswerMs = 10000;

// The user of the process's token as the bytes of its SID; empty when it
// cannot be told.
std::vector<BYTE> UserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  const bool known =
      size >= sizeof(TOKEN_USER) && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  if (!known) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

bool RunsAsThisUser(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  const std::vector<BYTE> owner = UserOf(process);
  CloseHandle(process);
  return !owner.empty() && owner == UserOf(GetCurrentProcess());
}

bool InThisSession(DWORD processId) {
  DWORD session = 0, own = 0;
  return ProcessIdToSessionId(processId, &session) &&
         ProcessIdToSessionId(GetCurrentProcessId(), &own) && session == own;
}

// The window a start sends from, named in the message: the window that
// takes the paths asks who owns it.
constexpr wchar_t kSenderClass[] = L"TomeshiftHandoverSender";

HWND OpenSenderWindow() {
  WNDCLASSEXW senderClass{};
  senderClass.cbSize = sizeof(senderClass);
  senderClass.lpfnWndProc = DefWindowProcW;
  senderClass.hInstance = GetModuleHandleW(nullptr);
  senderClass.lpszClassName = kSenderClass;
  // Registered already when this process sent before.
  RegisterClassExW(&senderClass);
  return CreateWindowExW(0, kSenderClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         senderClass.hInstance, nullptr);
}

// Whether the window is a start's sender whose process runs as this user in
// this session.
bool IsSenderOfThisUser(HWND sender) {
  wchar_t name[std::size(kSenderClass) + 1] = {};
  DWORD processId = 0;
  return sender != nullptr &&
         GetClassNameW(sender, name, static_cast<int>(std::size(name))) ==
             static_cast<int>(std::size(kSenderClass)) - 1 &&
         std::wstring_view(name) == kSenderClass &&
         GetWindowThreadProcessId(sender, &processId) != 0 && RunsAsThisUser(processId) &&
         InThisSession(processId);
}

}  // namespace

bool HandPathsToOpenWindow(const std::vector<std::u16string>& paths) {
  std::vector<std::u16string> full;
  for (const std::u16string& path : paths) full.push_back(fs::FullPath(path));
  std::u16string units = JoinHandedPaths(full);
  COPYDATASTRUCT data{kHandedPathsId, static_cast<DWORD>(units.size() * sizeof(char16_t)),
                      units.data()};
  // Without a window to send from, no open window takes the paths.
  const HWND sender = OpenSenderWindow();
  if (sender == nullptr) return false;
  bool taken = false;
  for (HWND window = FindWindowExW(nullptr, nullptr, win32::kMainWindowClass, nullptr);
       window != nullptr;
       window = FindWindowExW(nullptr, window, win32::kMainWindowClass, nullptr)) {
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (!IsWindowVisible(window) || !RunsAsThisUser(processId)) continue;
    // This start is what the user just did: its window may come to the front.
    AllowSetForegroundWindow(processId);
    DWORD_PTR answer = FALSE;
    if (SendMessageTimeoutW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                            reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kAnswerMs,
                            &answer) != 0 &&
        answer == TRUE) {
      taken = true;
      break;
    }
  }
  DestroyWindow(sender);
  return taken;
}

// The window's class receives them: nothing to start or stop.
void StartReceivingPaths() {}
void StopReceivingPaths() {}

namespace win32 {

bool ReceiveHandedPaths(const COPYDATASTRUCT& data, HWND sender) {
  if (data.dwData != kHandedPathsId || !IsSenderOfThisUser(sender) ||
      data.cbData % sizeof(char16_t) != 0 || data.cbData / sizeof(char16_t) > kMaxHandedUnits ||
      (data.cbData > 0 && !data.lpData))
    return false;
  const std::u16string_view units(static_cast<const char16_t*>(data.lpData),
                                  data.cbData / sizeof(char16_t));
  QueueDroppedPaths(SplitHandedPaths(units));
  return true;
}

}  // namespace win32

}  // namespace tomeshift
