#include "testing/volume_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

extern char** environ;

namespace tomeshift::testing {

namespace stdfs = std::filesystem;

const char* VolumeName(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Native: return "native";
    case VolumeKind::Fat32: return "FAT32 (fusefat)";
    case VolumeKind::Exfat: return "exFAT (exfat-fuse)";
    case VolumeKind::Ntfs: return "NTFS (ntfs-3g, windows_names)";
  }
  return "";
}

namespace {

// Runs the command with its standard output into *out when given.
int Spawn(const std::string& command, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out && ::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int started = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(pipeFds[1]);
    if (started == 0) {
      std::array<char, 256> buffer;
      for (ssize_t n; (n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0;)
        out->append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  if (started != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsMountPoint(const stdfs::path& folder) {
  struct stat self, parent;
  return ::stat(folder.c_str(), &self) == 0 && ::stat(folder.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

int RunCommand(const std::string& command, const std::vector<std::string>& args) {
  return Spawn(command, args, nullptr);
}

TestVolume::TestVolume(VolumeKind kind, const stdfs::path& work, int megabytes) : kind_(kind) {
  const std::string name = kind == VolumeKind::Native  ? "native"
                           : kind == VolumeKind::Fat32 ? "fat32"
                           : kind == VolumeKind::Exfat ? "exfat"
                                                       : "ntfs";
  root_ = work / name;
  stdfs::create_directories(root_);
  if (kind == VolumeKind::Native) {
    mounted_ = true;
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no usable /dev/fuse";
    return;
  }
  image_ = work / (name + ".img");
  if (RunCommand("truncate", {"-s", std::to_string(megabytes) + "M", image_}) != 0) {
    why_ = "cannot make an image file";
    return;
  }
  const int made = kind == VolumeKind::Fat32   ? RunCommand("mkfs.vfat", {"-F", "32", image_})
                   : kind == VolumeKind::Exfat ? RunCommand("mkfs.exfat", {image_})
                                               : RunCommand("mkntfs", {"-F", "-Q", image_});
  if (made != 0) {
    why_ = "cannot format the image (dosfstools, exfatprogs, ntfs-3g installed?)";
    return;
  }
  if (kind == VolumeKind::Exfat) {
    // exfat-fuse wants a block device.
    Spawn("losetup", {"-f", "--show", image_}, &loop_);
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (loop_.empty()) {
      why_ = "no loop device for the exFAT image";
      return;
    }
  }
  mounted_ = Mount(false);
}

bool TestVolume::Mount(bool readOnly) {
  int r = -1;
  switch (kind_) {
    case VolumeKind::Native: return true;
    case VolumeKind::Fat32:
      r = readOnly ? RunCommand("fusefat", {"-o", "ro", image_, root_})
                   : RunCommand("fusefat", {"-o", "rw+", image_, root_});
      break;
    case VolumeKind::Exfat: r = RunCommand("mount.exfat-fuse", {loop_, root_}); break;
    case VolumeKind::Ntfs: r = RunCommand("ntfs-3g", {"-o", "windows_names", image_, root_}); break;
  }
  if (r != 0 || !IsMountPoint(root_)) {
    why_ = std::string("mounting ") + VolumeName(kind_) + " was refused (exit " +
           std::to_string(r) + ")";
    return false;
  }
  return true;
}

void TestVolume::Unmount() {
  if (kind_ == VolumeKind::Native || !IsMountPoint(root_)) return;
  if (RunCommand("fusermount", {"-u", root_}) != 0) RunCommand("fusermount", {"-u", "-z", root_});
  // The driver writes back and exits in its own time.
  for (int i = 0; i < 100 && IsMountPoint(root_); ++i) ::usleep(20000);
}

bool TestVolume::RemountReadOnly() {
  if (kind_ != VolumeKind::Fat32 || !mounted_) return false;
  Unmount();
  mounted_ = Mount(true);
  return mounted_;
}

TestVolume::~TestVolume() {
  Unmount();
  // Give the driver a moment to let go of the device before it is detached.
  if (!loop_.empty()) {
    for (int i = 0; i < 50 && RunCommand("losetup", {"-d", loop_}) != 0; ++i) ::usleep(20000);
  }
  std::error_code ignored;
  if (!image_.empty()) stdfs::remove(image_, ignored);
}

}  // namespace tomeshift::testing
