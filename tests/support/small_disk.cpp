/*
 * Mounts a tmpfs of the requested size on a TempDir and remounts it to switch read-only mode.
 */
#include "support/small_disk.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace krl::test {

bool SmallDisk::available() {
    if (::geteuid() != 0) return false;
    TempDir probe("krl-small-disk-probe");
    // A trial mount on a throwaway directory, unmounted before the TempDir removes it.
    if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    ::umount2(probe.path().c_str(), MNT_DETACH);
    return true;
}

SmallDisk::SmallDisk(std::size_t bytes) : options_("size=" + std::to_string(bytes) + ",mode=0700") {
    if (::mount("tmpfs", path().c_str(), "tmpfs", 0, options_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "SmallDisk: mount tmpfs on " + path());
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts even with open files; the TempDir member is destroyed after this body,
    // so its directory goes only after unmounting.
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

bool SmallDisk::set_read_only(bool read_only) {
    unsigned long flags = MS_REMOUNT;
    if (read_only) flags |= MS_RDONLY;
    // Reuses the size options; without MS_RDONLY the tmpfs becomes writable again.
    return ::mount("tmpfs", path().c_str(), "tmpfs", flags, options_.c_str()) == 0;
}

}  // namespace krl::test
