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

private:
    void* base = nullptr;
    std::size_t mapped_length = 0;
    const unsigned char* start = nullptr;
};

}  // namespace dorvemat

#endif
