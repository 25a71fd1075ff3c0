#include "scratch_volume.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "state/freeze_thaw.hpp"

namespace malven::testing {
namespace {

int request(const std::string& path, unsigned long what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::ioctl(fd, what, 0);
  const int err = r < 0 ? errno : 0;
  ::close(fd);
  return err;
}

}  // namespace

std::string scratch_volume_unavailable_reason() { return sandbox::unavailable_reason(); }

ScratchVolume::ScratchVolume(Kind kind, const std::string& size) {
  sandbox::enter_private_mount_namespace();
  mount_point_ = dir_.path() + "/mnt";
  if (::mkdir(mount_point_.c_str(), 0755) < 0) throw std::runtime_error("mkdir " + mount_point_);
  if (kind == Kind::Tmpfs) {
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("malven-scratch", mount_point_.c_str(), "tmpfs", 0, options.c_str()) < 0) {
      throw std::runtime_error(std::string("mounting tmpfs: ") + std::strerror(errno));
    }
    return;
  }
  // A disk with one partition of the ESP's type, as the tool meets it.
  disk_ = std::make_unique<sandbox::LoopDisk>(dir_.path(), size, "label: gpt\ntype=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n",
                                              std::vector<int>{1});
  const std::string partition = disk_->loop.partition(1);
  if (::mount(partition.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) < 0) {
    throw std::runtime_error(std::string("mounting ext4: ") + std::strerror(errno));
  }
}

ScratchVolume::~ScratchVolume() {
  // A test that failed between a freeze and a thaw must not leave the
  // volume frozen: unmounting would hang and the loop device stay busy.
  thaw();
  ::umount2(mount_point_.c_str(), 0);
}

int ScratchVolume::freeze() const { return request(mount_point_, freezethaw::kFreezeRequest); }
int ScratchVolume::thaw() const { return request(mount_point_, freezethaw::kThawRequest); }

bool ScratchVolume::is_frozen() const {
  const int err = request(mount_point_, freezethaw::kFreezeRequest);
  if (err == 0) {
    thaw();
    return false;
  }
  return err == EBUSY;
}

}  // namespace malven::testing
