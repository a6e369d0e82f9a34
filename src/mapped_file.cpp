/*
 * Maps a byte range of a file read-only and checks on request that the file still covers it. The
 * constructor opens the file, compares its size with the range, records the device and inode
 * numbers and maps from a page boundary; require_size() looks the path up again and compares what
 * it finds with those records; the destructor unmaps. On Windows the constructor always throws, so
 * no object is ever built there.
 */
#include "mapped_file.h"

#include <stdexcept>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorvemat {

#ifdef _WIN32

MappedFile::MappedFile(const std::string&, std::uint64_t, std::uint64_t) {
    throw std::runtime_error("file-backed matrices are not supported on Windows: load the matrix into memory");
}

void MappedFile::require_size() const {}

MappedFile::~MappedFile() = default;

#else

// mmap takes an offset that is a multiple of the page size: the mapping
// starts at the page that holds `offset`, and `start` points into it.
MappedFile::MappedFile(const std::string& path_, std::uint64_t offset, std::uint64_t length)
    : path(path_), needed(offset + length) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open the backing file " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close() may overwrite errno, so the reason for the failure is saved before the
        // descriptor is released.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot read the size of the backing file " + path + ": " + std::strerror(error));
    }
    // mmap accepts a range that runs past the end of the file and the fault comes only when those
    // pages are read, so the size is tested here, where it can still be reported as an error.
    if (static_cast<std::uint64_t>(info.st_size) < offset + length) {
        ::close(fd);
        throw std::invalid_argument("the backing file " + path + " holds " + std::to_string(info.st_size) +
                                    " bytes, fewer than its matrix needs (" + std::to_string(offset + length) + ")");
    }
    device = static_cast<std::uint64_t>(info.st_dev);
    inode = static_cast<std::uint64_t>(info.st_ino);
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and offset 5000, aligned is 4096: the mapping is 904 bytes longer than
    // length, and start lies 904 bytes past base.
    const std::uint64_t aligned = offset - offset % page;
    mapped_length = static_cast<std::size_t>(length + (offset - aligned));
    base = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
    const int error = errno;
    // The mapping keeps its own reference to the file.
    ::close(fd);
    if (base == MAP_FAILED) {
        base = nullptr;
        throw std::runtime_error("cannot map the backing file " + path + ": " + std::strerror(error));
    }
    start = static_cast<const unsigned char*>(base) + (offset - aligned);
}

void MappedFile::require_size() const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    // The device and inode numbers together identify a file, so the size of a file with other
    // numbers says nothing about the mapped one.
    if (static_cast<std::uint64_t>(info.st_dev) != device || static_cast<std::uint64_t>(info.st_ino) != inode) return;
    if (static_cast<std::uint64_t>(info.st_size) < needed) {
        throw std::runtime_error("the backing file " + path + " changed size after the design was made: it now holds " +
                                 std::to_string(info.st_size) + " bytes, fewer than the " + std::to_string(needed) +
                                 " its matrix needs; make the design again once the file is whole");
    }
}

MappedFile::~MappedFile() {
    if (base != nullptr) ::munmap(base, mapped_length);
}

#endif

}  // namespace dorvemat
