#pragma once
// A file system of its own for tests of a full or read-only disk: a tmpfs of
// a given size mounted on a fresh directory, unmounted when the object goes.
// Mounting needs root (CAP_SYS_ADMIN), as the tests have in CI; available()
// says whether it can be done here.
#include <cstddef>
#include <string>

#include "support/process.hpp"

namespace krl::test {

class SmallDisk {
public:
    static bool available();

    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& path() const { return mount_point_.path(); }
    // Remounts read-only or writable again. Going read-only fails (false)
    // while a file on it is open for writing.
    bool set_read_only(bool read_only);

private:
    TempDir mount_point_{"krl-small-disk"};
    std::string options_;
    bool mounted_ = false;
};

}  // namespace krl::test
