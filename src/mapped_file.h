// A file mapped read-only into memory, for designs larger than memory.
//
// A file-backed matrix (bigstatsr's FBM, a file-backed big.matrix) is a
// file of n·p entries stored column after column. Mapping it lets the design
// read it in place like a matrix in memory: the pages are brought in from the
// file as the products stream over the columns and are dropped by the system
// under memory pressure, since they are the file's own and never written, so
// the process holds no copy of the matrix in its own (anonymous) memory.
//
// The mapping lives as long as the object; a design holds it through its
// keep-alive token, so the mapped memory stays valid for as long as any
// operator built on the design lives.
//
// The mapping does not keep the file's length: a page of the mapping that
// lies beyond the end of a file truncated after the mapping was made raises
// SIGBUS when it is read, which ends the process. Nothing can catch that
// signal safely in R's process, so every reader asks require_size() first,
// which compares the file's current size with what the matrix needs.
#ifndef DORVEMAT_MAPPED_FILE_H
#define DORVEMAT_MAPPED_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvemat {

class MappedFile {
public:
    // Maps `length` bytes of the file at `path` from byte `offset` on. Throws
    // std::runtime_error when the file cannot be opened or mapped (or on a
    // platform without POSIX mmap) and std::invalid_argument when it is
    // shorter than offset + length.
    MappedFile(const std::string& path, std::uint64_t offset, std::uint64_t length);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The first of the `length` bytes.
    const unsigned char* data() const { return start; }

    // Throws std::runtime_error when the file mapped here is now shorter
    // than offset + length, so that a read would fault. The file is found
    // again by its path: when the path now names another file, or none (the
    // mapped one was replaced or removed), the mapped file itself can no
    // longer be truncated through its name and the mapping stays readable.
    // One stat() call, negligible next to a pass over the matrix.
    void require_size() const;

private:
    std::string path;
    std::uint64_t needed = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    void* base = nullptr;
    std::size_t mapped_length = 0;
    const unsigned char* start = nullptr;
};

}  // namespace dorvemat

#endif
