#pragma once

// What a 64-bit ELF shared library defines among its dynamic symbols, read through a reader of
// byte ranges, so that the library is read in pieces (--preload) or from memory (the fuzz
// target). Every offset and size in the file is checked against its length without overflow.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Copies `size` bytes at `offset` of the file into `out`; false where they are not all there.
using elf_bytes = std::function<bool(uint64_t offset, size_t size, void* out)>;

// Whether the library of `file_size` bytes that `read` reads defines both pthread_mutex_lock
// and pthread_mutex_unlock; "" or why it cannot be read as a 64-bit ELF shared library.
std::string elf_defines_mutex(uint64_t file_size, const elf_bytes& read, bool* both);

// The same of the bytes in memory.
std::string elf_defines_mutex(const unsigned char* data, size_t size, bool* both);

// The same of the regular file at `path`: a directory, a FIFO or a device is refused unopened.
std::string elf_file_defines_mutex(const std::string& path, bool* both);
