#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/win32.h"
#include "testing/run_program.h"

namespace tomeshift::testing {

namespace {

std::wstring Quote(const std::wstring& arg) {
  // The quoting CommandLineToArgvW undoes.
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::string Slurp(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring SelfFolder() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self.substr(0, self.find_last_of(L"\\/") + 1);
}

HANDLE Inheritable(const std::wstring& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::u16string>& args) {
  std::wstring path(program.begin(), program.end());
  if (path.find_first_of(L"\\/") == std::wstring::npos) path = SelfFolder() + path;
  std::wstring commandLine = Quote(path);
  for (const auto& a : args) commandLine += L" " + Quote(std::wstring(a.begin(), a.end()));

  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // Programs run at once from several threads each get files of their own:
  // two in one tick would share a name, and one's output would be lost.
  static std::atomic<unsigned> runs{0};
  const std::wstring unique =
      std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(runs++);
  const std::wstring outName = std::wstring(temp) + L"tomeshift-out-" + unique;
  const std::wstring errName = std::wstring(temp) + L"tomeshift-err-" + unique;
  HANDLE out = Inheritable(outName), err = Inheritable(errName);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  ProgramRun run;
  bool created = false;
  DWORD notCreated = 0;
  // Wine's server now and then fails a start under load (ERROR_INTERNAL_ERROR)
  // before the program runs at all: started again, as a user would.
  for (int tries = 0; tries < 5; ++tries) {
    created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Why a program did not run, for the test that fails on it.
    notCreated = created ? 0 : GetLastError();
    if (created || notCreated != ERROR_INTERNAL_ERROR) break;
    Sleep(100);
  }
  if (created) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  run.out = Slurp(outName);
  run.err = Slurp(errName);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE)
    run.err += "RunProgram: no output file\n";
  if (!created)
    run.err += "RunProgram: CreateProcessW failed, error " + std::to_string(notCreated) + "\n";
  DeleteFileW(outName.c_str());
  DeleteFileW(errName.c_str());
  return run;
}

void PointStateFolderAt(const std::u16string& folder) {
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", win32::Wide(folder));
}

}  // namespace tomeshift::testing
