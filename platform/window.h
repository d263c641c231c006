// Window service: the main window, its controls and its events.
#pragma once

#include <cstdint>
#include <string>

namespace tomeshift {

enum Control : int {
  ResultList = 1,
  CopyToMiscCheckBox = 3,
  DeleteOriginalCheckBox = 4,
  PathLabel = 5,
  StatusText = 6,
  SetPathButton = 7,
};

enum class EventKind : int {
  Other = 0,
  CloseRequested = 16,
  FilesDropped = 563,
  ControlEvent = 13100,
};

// Opaque: an HDROP on Windows, the toolkit layer's own record elsewhere.
using DropHandle = std::uintptr_t;

// Process-wide preparation before the window exists (COM and common controls
// on Windows, the application object for Qt).
void PrepareWindowSystem(int argc, char** argv);
// Creates the window with its six controls and shows it; also registers it as
// a drop target.
void OpenMainWindow();
// Blocks until the next event of the window.
EventKind WaitForEvent();
// The control number of the last ControlEvent.
int EventControlNumber();
// The drop of the last FilesDropped event.
DropHandle EventDrop();
int DropItemCount(DropHandle drop);
std::u16string DroppedFilePath(DropHandle drop, int index);
void FinishDrop(DropHandle drop);

int GetControlState(int control);
void SetControlState(int control, int state);
void SetControlText(int control, const std::u16string& text);
void AppendListLine(int control, const std::u16string& text);
// Repaints the window during a long drop without taking any input: clicks,
// drops and close requests stay queued, in order.
void RepaintWithoutInput();

// The folder picker. Empty on cancel; otherwise a full path ending with the
// separator.
std::u16string PickFolder(const std::u16string& prompt, const std::u16string& initialFolder);

// Destroys the window and releases what the window system holds.
void CloseMainWindow();

}  // namespace tomeshift
