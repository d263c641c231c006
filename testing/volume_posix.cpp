/*
 * Gives tests real file systems to work on, by running the system's own tools. TestVolume formats
 * an image file and mounts it through a FUSE driver; TestShare starts an SFTP or SMB server on a
 * local folder and mounts that folder back through a network client. When a tool fails, the setup
 * stops and why_ tells the reason, so a test can read it instead of crashing. The destructors undo
 * the steps in reverse: the mount goes first, then the servers or the loop device beneath it.
 */
#include "testing/volume_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>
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
  // The pointers go into words, which must not grow after this.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // The pipe is made just when the caller wants the output; otherwise both ends stay -1 and the
  // output goes to /dev/null.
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
  // The parent's write end must close before the loop, or read would never see the end of the
  // output. Reading comes before waitpid because a child with more to say than the pipe holds
  // would otherwise wait for a reader while we wait for it.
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
  // -1 stands both for a command that did not start and for one ended by a signal, so callers can
  // take anything but 0 as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the command with its output into log and, where given, env added
// to the environment; its pid, or -1.
pid_t SpawnServer(const std::string& command, const std::vector<std::string>& args,
                  const stdfs::path& log, const std::vector<std::string>& env = {}) {
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The added entries come before the inherited ones, so a lookup that takes the first match finds
  // them when a name occurs twice.
  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // This must follow the opening of the log as 1, so that errors go to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int started =
      posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// A TCP port on loopback that nobody listens on now.
int FreePort() {
  // The port in the zeroed address is 0, which lets the kernel choose a free one at bind;
  // getsockname then tells which. Any failed step gives -1.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// Tries a real connection and closes it at once, so true means that a server is listening, not
// just that its process runs.
bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok =
      s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

void WriteText(const stdfs::path& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // server started next reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A mounted file system has a device number of its own, so a folder that differs from its parent
// in st_dev is a mount point. A folder that cannot be examined counts as not mounted.
bool IsMountPoint(const stdfs::path& folder) {
  struct stat self, parent;
  return ::stat(folder.c_str(), &self) == 0 && ::stat(folder.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

int RunCommand(const std::string& command, const std::vector<std::string>& args) {
  return Spawn(command, args, nullptr);
}

const char* ShareName(ShareKind kind) {
  return kind == ShareKind::Sftp ? "SFTP (sshd, sshfs)" : "SMB (smbd, smbnetfs)";
}

TestShare::TestShare(ShareKind kind, const stdfs::path& work) : kind_(kind), work_(work) {
  mount_ = work / (kind == ShareKind::Sftp ? "sshfs" : "smbnetfs");
  served_ = work / "served";
  stdfs::create_directories(mount_);
  stdfs::create_directories(served_);
  // Both clients are FUSE programs, so without the device no server needs to be started.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no usable /dev/fuse";
    return;
  }
  mounted_ = kind == ShareKind::Sftp ? StartSftp() : StartSmb();
}

// Makes a key pair for each side, starts sshd on a free loopback port with a configuration of its
// own, waits until it accepts and mounts served_ through sshfs. Everything but /run/sshd lies in
// the work folder.
bool TestShare::StartSftp() {
  const stdfs::path host = work_ / "host_key", client = work_ / "client_key";
  if (RunCommand("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", host}) != 0 ||
      RunCommand("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", client}) != 0) {
    why_ = "no ssh-keygen (openssh-client installed?)";
    return false;
  }
  // The client's public key is the one key sshd accepts, and IdentityFile below names its private
  // half.
  stdfs::copy_file(client.string() + ".pub", work_ / "authorized_keys");
  const int port = FreePort();
  const stdfs::path config = work_ / "sshd_config";
  WriteText(config, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                        host.string() + "\nAuthorizedKeysFile " +
                        (work_ / "authorized_keys").string() +
                        "\nPidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                        "PasswordAuthentication no\nSubsystem sftp internal-sftp\n");
  // sshd will not start without its privilege separation folder.
  std::error_code ignored;
  stdfs::create_directories("/run/sshd", ignored);
  // -D keeps sshd in the foreground, so this pid is the server's own and the destructor can signal
  // and reap it. With -e it logs to standard error, which ends up in sshd.log.
  const pid_t sshd = SpawnServer("/usr/sbin/sshd", {"-D", "-e", "-f", config}, work_ / "sshd.log");
  if (sshd < 0) {
    why_ = "no sshd (openssh-server installed?)";
    return false;
  }
  servers_.push_back(sshd);
  // Waits at most 100 times 50 ms, about 5 seconds. Running out of time is not reported here: the
  // mount then fails and gives the reason.
  for (int i = 0; i < 100 && !Accepts(port); ++i) ::usleep(50000);
  // The host key is new for each share, so no known_hosts file could hold it; /dev/null also keeps
  // the user's own file unchanged. BatchMode makes ssh fail instead of stopping to ask.
  const int r = RunCommand(
      "sshfs", {"-p", std::to_string(port), "-o",
                "IdentityFile=" + client.string() +
                    ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
                "root@127.0.0.1:" + served_.string(), mount_});
  // The exit code alone is not enough: the folder must also have become a mount point, or the
  // tests would write into the plain folder below it.
  if (r != 0 || !IsMountPoint(mount_)) {
    why_ = "sshfs did not mount the share (exit " + std::to_string(r) + ")";
    return false;
  }
  root_ = mount_;
  return true;
}

bool TestShare::StartSmb() {
  // A network namespace of its own: the SMB port of its loopback is free,
  // and libsmbclient, which smbnetfs uses, asks no other.
  const pid_t holder = SpawnServer("unshare", {"-n", "sleep", "3600"}, work_ / "netns.log");
  if (holder < 0) {
    why_ = "no unshare";
    return false;
  }
  // unshare becomes sleep in the same process, so the holder's pid names the namespace for as long
  // as sleep lives. As the first in servers_ it is stopped last.
  servers_.push_back(holder);
  const std::string ns = std::to_string(holder);
  // Until unshare has made it, the holder is still in this namespace.
  const auto own = [](const std::string& pid) {
    std::error_code error;
    // The link's text names the namespace, so two processes share one when the texts are equal. An
    // unreadable link gives an empty text, which ends the wait below and leaves it to nsenter to
    // fail.
    return stdfs::read_symlink("/proc/" + pid + "/ns/net", error).string();
  };
  for (int i = 0; i < 100 && own(ns) == own("self"); ++i) ::usleep(20000);
  // Loopback is down in a new network namespace, so it has to be brought up before smbd can be
  // reached.
  if (own(ns) == own("self") ||
      RunCommand("nsenter", {"-t", ns, "-n", "ip", "link", "set", "lo", "up"}) != 0) {
    why_ = "no network namespace to be had";
    return false;
  }
  const stdfs::path smb = work_ / "smb", home = work_ / "home";
  for (const char* d : {"lock", "state", "cache", "pid", "private", "log"})
    stdfs::create_directories(smb / d);
  stdfs::create_directories(home / ".smb");
  const std::string s = smb.string();
  // Samba's working folders are all moved below the work folder, away from those of a server the
  // host may run. A login with an unknown user name becomes the guest. The section name, books, is
  // also the last part of root_ below, so the two must change together.
  WriteText(smb / "smb.conf",
            "[global]\n  smb ports = 445\n  interfaces = lo\n  bind interfaces only = yes\n"
            "  lock directory = " +
                s + "/lock\n  state directory = " + s + "/state\n  cache directory = " + s +
                "/cache\n  pid directory = " + s + "/pid\n  private dir = " + s +
                "/private\n  log file = " + s + "/log/log.%m\n  ncalrpc dir = " + s +
                "/state/ncalrpc\n  map to guest = Bad User\n  guest account = root\n"
                "  server role = standalone server\n  disable netbios = yes\n"
                "  load printers = no\n[books]\n  path = " +
                served_.string() + "\n  read only = no\n  guest ok = yes\n  force user = root\n");
  // smbnetfs looks for its settings in .smb under HOME, which the env command below points at this
  // folder.
  WriteText(home / ".smb" / "smb.conf",
            "[global]\n  unix charset = utf-8\n  client min protocol = SMB2\n");
  WriteText(home / ".smb" / "smbnetfs.conf",
            "samba_charset \"utf-8\"\nlocal_charset \"utf-8\"\nauth \"root\" \"\"\n");
  // It refuses a password file others may read.
  stdfs::permissions(home / ".smb" / "smbnetfs.conf",
                     stdfs::perms::owner_read | stdfs::perms::owner_write);
  // -F keeps smbd in the foreground, so the pid stored below stays the server's own.
  const pid_t smbd = SpawnServer(
      "nsenter", {"-t", ns, "-n", "smbd", "-F", "--debug-stdout", "-s", s + "/smb.conf"},
      work_ / "smbd.log");
  if (smbd < 0) {
    why_ = "no smbd (samba installed?)";
    return false;
  }
  servers_.push_back(smbd);
  // The probe has to run inside the namespace: Accepts would connect to this process's own
  // loopback, where this smbd does not listen.
  const auto listening = [&] {
    return RunCommand("nsenter",
                      {"-t", ns, "-n", "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/445"}) == 0;
  };
  for (int i = 0; i < 100 && !listening(); ++i) ::usleep(50000);
  // Just the network is separate, not the mounts, so what smbnetfs mounts from in there shows here
  // too.
  const int r = Spawn(
      "env", {"HOME=" + home.string(), "nsenter", "-t", ns, "-n", "smbnetfs", mount_}, nullptr);
  if (r != 0 || !IsMountPoint(mount_)) {
    why_ = "smbnetfs did not mount (exit " + std::to_string(r) + "; smbnetfs installed?)";
    return false;
  }
  // smbnetfs shows servers as folders and their shares below them. A mount can succeed while the
  // share is out of reach, so the share's folder is looked up as well.
  root_ = mount_ / "127.0.0.1" / "books";
  std::error_code error;
  if (!stdfs::is_directory(root_, error)) {
    why_ = "the SMB share did not show in smbnetfs";
    return false;
  }
  return true;
}

TestShare::~TestShare() {
  // The unmount comes while the servers still answer. If the plain one is refused, as when a file
  // is still open, -z detaches the folder now and finishes later.
  if (IsMountPoint(mount_)) {
    if (RunCommand("fusermount", {"-u", mount_}) != 0)
      RunCommand("fusermount", {"-u", "-z", mount_});
  }
  // Last started, first stopped: smbd goes before the holder of its namespace. waitpid leaves no
  // zombie behind.
  for (auto pid = servers_.rbegin(); pid != servers_.rend(); ++pid) {
    ::kill(*pid, SIGTERM);
    int status;
    ::waitpid(*pid, &status, 0);
  }
}

// Makes a folder named after the kind and, unless it is Native, an image file that is formatted
// and mounted on it. Each failed step returns early with why_ set; the destructor still runs and
// clears up what was made.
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
  // truncate makes a sparse file, so a large volume takes little disk space until it is written
  // to.
  if (RunCommand("truncate", {"-s", std::to_string(megabytes) + "M", image_}) != 0) {
    why_ = "cannot make an image file";
    return;
  }
  // -F makes mkntfs accept a plain file in place of a block device, and -Q skips clearing the
  // whole volume.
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
    // losetup prints the device it chose, such as "/dev/loop0" and a line end, trimmed above. An
    // empty name is the sign of failure, as the exit code is not looked at.
    if (loop_.empty()) {
      why_ = "no loop device for the exFAT image";
      return;
    }
  }
  mounted_ = Mount(false);
}

// Used for the first mount and for the remount. Just the Fat32 case heeds readOnly, which is why
// RemountReadOnly turns the other kinds away.
bool TestVolume::Mount(bool readOnly) {
  int r = -1;
  switch (kind_) {
    case VolumeKind::Native: return true;
    case VolumeKind::Fat32:
      // fusefat writes to the image only when given rw+.
      r = readOnly ? RunCommand("fusefat", {"-o", "ro", image_, root_})
                   : RunCommand("fusefat", {"-o", "rw+", image_, root_});
      break;
    case VolumeKind::Exfat: r = RunCommand("mount.exfat-fuse", {loop_, root_}); break;
    // windows_names makes the driver refuse names that Windows does not allow.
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
  // Does nothing when nothing is mounted, so the destructor can call it after a failed setup too.
  if (kind_ == VolumeKind::Native || !IsMountPoint(root_)) return;
  if (RunCommand("fusermount", {"-u", root_}) != 0) RunCommand("fusermount", {"-u", "-z", root_});
  // The driver writes back and exits in its own time.
  for (int i = 0; i < 100 && IsMountPoint(root_); ++i) ::usleep(20000);
}

bool TestVolume::RemountReadOnly() {
  if (kind_ != VolumeKind::Fat32 || !mounted_) return false;
  // The image must be let go before it is mounted again. If the new mount fails, mounted_ turns
  // false and why_ tells the reason.
  Unmount();
  mounted_ = Mount(true);
  return mounted_;
}

TestVolume::~TestVolume() {
  Unmount();
  // Give the driver a moment to let go of the device before it is detached.
  if (!loop_.empty()) {
    // Tries up to 50 times, 20 ms apart, for as long as losetup refuses.
    for (int i = 0; i < 50 && RunCommand("losetup", {"-d", loop_}) != 0; ++i) ::usleep(20000);
  }
  std::error_code ignored;
  // The image goes last, once neither driver nor loop device should need it. A Native volume has
  // none, and its folder stays for the owner of work to remove.
  if (!image_.empty()) stdfs::remove(image_, ignored);
}

}  // namespace tomeshift::testing
