// Real volumes of the kinds removable disks carry, made in an image file and
// mounted through their FUSE drivers for one test: FAT32 (fusefat), exFAT
// (exfat-fuse, on a loop device) and NTFS (ntfs-3g with windows_names, as
// udisks mounts removable NTFS). Native is a plain folder of the temporary
// volume, for comparison.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tomeshift::testing {

enum class VolumeKind { Native, Fat32, Exfat, Ntfs };
const char* VolumeName(VolumeKind kind);

class TestVolume {
 public:
  // Makes and mounts the volume below work; Mounted() tells whether that
  // worked, Why() why not (no /dev/fuse, no driver, mounting refused).
  TestVolume(VolumeKind kind, const std::filesystem::path& work, int megabytes = 64);
  // Unmounts and removes the image, also after a failed test.
  ~TestVolume();
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // The volume's root folder.
  const std::filesystem::path& Root() const { return root_; }
  // Remounts read-only (Fat32 only: fusefat without rw+); false where it cannot.
  bool RemountReadOnly();

 private:
  bool Mount(bool readOnly);
  void Unmount();

  VolumeKind kind_;
  std::filesystem::path image_, root_;
  std::string loop_, why_;
  bool mounted_ = false;
};

// A network share served on loopback and mounted through its FUSE client
// for one test: SFTP (sshd and sshfs, on a free port) or SMB (smbd and
// smbnetfs, in a network namespace of their own, whose loopback has the
// SMB port free). Mounted() tells whether that worked, Why() why not.
enum class ShareKind { Sftp, Smb };
const char* ShareName(ShareKind kind);

class TestShare {
 public:
  TestShare(ShareKind kind, const std::filesystem::path& work);
  // Unmounts and stops the servers, also after a failed test.
  ~TestShare();
  TestShare(const TestShare&) = delete;
  TestShare& operator=(const TestShare&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // The shared folder as the client shows it.
  const std::filesystem::path& Root() const { return root_; }
  // The same folder on the server's side.
  const std::filesystem::path& Served() const { return served_; }

 private:
  bool StartSftp();
  bool StartSmb();

  ShareKind kind_;
  std::filesystem::path work_, mount_, root_, served_;
  std::vector<pid_t> servers_;
  std::string why_;
  bool mounted_ = false;
};

// Runs a command found on PATH, its output discarded; its exit code, or -1
// when it could not be started.
int RunCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace tomeshift::testing
