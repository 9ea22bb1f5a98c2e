#pragma once
// How much of a file sits in the page cache (the test's own file: machine-wide figures move with
// whatever else runs).
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// The fraction (0…1) of the file's pages that are resident; -1 when it can't be told.
inline double residentFraction(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    ::fstat(fd, &st);
    void* map = st.st_size > 0 ? ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    long page = ::sysconf(_SC_PAGESIZE);
    size_t pages = (size_t(st.st_size) + size_t(page) - 1) / size_t(page);
    std::vector<unsigned char> vec(pages);
    double fraction = -1;
    if (::mincore(map, size_t(st.st_size), vec.data()) == 0) {
        size_t resident = 0;
        for (unsigned char v : vec) resident += v & 1;
        fraction = double(resident) / double(pages);
    }
    ::munmap(map, size_t(st.st_size));
    return fraction;
}

// Reads the file until most of it is resident: another test's purge may drop it meanwhile.
inline bool readIntoCache(const std::string& path) {
    std::vector<char> buffer(1 << 20);
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {}
        ::close(fd);
        if (residentFraction(path) > 0.5) return true;
    }
    return false;
}

} // namespace velmora::test
