// The dynamic symbols of a 64-bit ELF library: its section headers, each SHT_DYNSYM table and
// the string table it links to, each read only where the file holds it whole.
#include "vornek/own/elf_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/regular_file.hpp"

namespace {

// Whether `size` bytes at `offset` lie within `total`, with no sum that can wrap.
bool within(uint64_t offset, uint64_t size, uint64_t total) {
    // The subtraction runs only once offset <= total holds, so it cannot wrap: with total 100,
    // offset 90 and size 20, the test is 20 <= 10, and fails.
    return offset <= total && size <= total - offset;
}

// The dynamic symbol tables hold no more than this; a larger one is no library's.
constexpr uint64_t table_limit = uint64_t{256} << 20;

// Fills `*sh` with header `i`, but returns true only if the contents it describes also lie in the
// file and under the limit; after false, `*sh` must not be used.
bool read_section(uint64_t file_size, const elf_bytes& read, const Elf64_Ehdr& eh, uint64_t i,
                  Elf64_Shdr* sh) {
    // The index may come from a file's sh_link, so it is checked first. With e_shnum a 16-bit
    // field, the product stays under 4 MiB, and once within() passes, the read's offset cannot
    // wrap.
    if (i >= eh.e_shnum || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        !within(eh.e_shoff, (i + 1) * sizeof(Elf64_Shdr), file_size) ||
        !read(eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof *sh, sh)) {
        return false;
    }
    // Checked before section_bytes allocates sh_size bytes on the header's word.
    return within(sh->sh_offset, sh->sh_size, file_size) && sh->sh_size <= table_limit;
}

// The section's bytes, or empty where they cannot be read.
std::vector<char> section_bytes(const elf_bytes& read, const Elf64_Shdr& sh) {
    std::vector<char> bytes(sh.sh_size);
    if (!bytes.empty() && !read(sh.sh_offset, bytes.size(), bytes.data())) {
        bytes.clear();
    }
    return bytes;
}

}  // namespace

std::string elf_defines_mutex(uint64_t file_size, const elf_bytes& read, bool* both) {
    *both = false;
    Elf64_Ehdr eh{};
    if (file_size < sizeof eh || !read(0, sizeof eh, &eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        return "not a 64-bit ELF shared library";
    }
    bool lock = false, unlock = false;
    for (uint64_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{}, strings_header{};
        // A section that fails here is skipped rather than reported, so a damaged table counts as
        // defining nothing.
        if (!read_section(file_size, read, eh, i, &sh) || sh.sh_type != SHT_DYNSYM ||
            !read_section(file_size, read, eh, sh.sh_link, &strings_header)) {
            continue;
        }
        const std::vector<char> symbols = section_bytes(read, sh);
        const std::vector<char> strings = section_bytes(read, strings_header);
        // A partial entry at the end is ignored: at 24 bytes an entry, 60 bytes give two.
        for (size_t k = 0; k + sizeof(Elf64_Sym) <= symbols.size(); k += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, symbols.data() + k, sizeof sym);
            // An undefined symbol is one the library imports, not defines. The name check also
            // keeps `room` below at 1 or more.
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.size()) {
                continue;
            }
            const char* name = strings.data() + sym.st_name;
            const size_t room = strings.size() - sym.st_name;
            // `room` keeps the comparison inside the string table. Earlier matches stick, so the
            // two names may come from different tables.
            lock = lock || strncmp(name, "pthread_mutex_lock", room) == 0;
            unlock = unlock || strncmp(name, "pthread_mutex_unlock", room) == 0;
        }
    }
    *both = lock && unlock;
    // Success even when neither name was found; `*both` carries the answer.
    return "";
}

std::string elf_defines_mutex(const unsigned char* data, size_t size, bool* both) {
    return elf_defines_mutex(
        size,
        [&](uint64_t offset, size_t n, void* out) {
            if (!within(offset, n, size)) {
                return false;
            }
            std::memcpy(out, data + offset, n);
            return true;
        },
        both);
}

std::string elf_file_defines_mutex(const std::string& path, bool* both) {
    *both = false;
    std::string error;
    long long size = 0;
    const int fd = open_regular(path, "library", &size, &error);
    if (fd < 0) {
        return error;
    }
    error = elf_defines_mutex(
        static_cast<uint64_t>(size),
        [fd](uint64_t offset, size_t n, void* out) {
            size_t done = 0;
            while (done < n) {
                const ssize_t got = pread(fd, static_cast<char*>(out) + done, n - done,
                                          static_cast<off_t>(offset + done));
                // pread may return less than asked, so the loop goes on from `done`; EINTR is
                // retried, while end of file or another error fails the read.
                if (got <= 0 && !(got < 0 && errno == EINTR)) {
                    return false;
                }
                done += got > 0 ? static_cast<size_t>(got) : 0;
            }
            return true;
        },
        both);
    // The reader is used only during the call above, so the descriptor can be closed on success
    // and failure alike.
    close(fd);
    return error;
}
