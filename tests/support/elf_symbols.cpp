/*
 * Lists symbol names from a 64-bit ELF file, read whole into memory. The three public functions
 * share one scan and differ in the table they pick and in whether they want defined or undefined
 * entries. A file that is unreadable, not ELF64 or without section headers gives an empty set.
 */
#include <elf.h>

#include <cstring>

#include "vn_test.h"

namespace vn_test {

namespace {
std::set<std::string> symbols(const std::string& path, bool imported, unsigned table = SHT_DYNSYM) {
  std::set<std::string> names;
  std::string img = read_file(path);
  if (img.size() < sizeof(Elf64_Ehdr)) return names;
  const char* base = img.data();
  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  if (eh.e_shoff == 0 || eh.e_shoff + size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > img.size()) return names;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied out because an offset taken from the file need not be aligned for the struct.
    std::memcpy(&sh, base + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh = section(i);
    // For a symbol table, sh_link is the index of the section holding its names.
    if (sh.sh_type != table || sh.sh_link >= eh.e_shnum) continue;
    Elf64_Shdr str = section(sh.sh_link);
    if (sh.sh_offset + sh.sh_size > img.size() || str.sh_offset + str.sh_size > img.size()) return names;
    size_t count = sh.sh_size / sizeof(Elf64_Sym);
    // Entry 0 is the reserved null symbol.
    for (size_t k = 1; k < count; k++) {
      Elf64_Sym s;
      std::memcpy(&s, base + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof s);
      int bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
      if ((s.st_shndx == SHN_UNDEF) != imported) continue;
      // Local symbols are dropped only from the dynamic table, so defined_symbols() also reports
      // static functions.
      if (table == SHT_DYNSYM && bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (!imported && type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC && type != STT_TLS) continue;
      if (s.st_name >= str.sh_size) continue;
      names.insert(std::string(base + str.sh_offset + s.st_name));
    }
  }
  return names;
}
}  // namespace

std::set<std::string> dynamic_symbols(const std::string& path) { return symbols(path, false); }
std::set<std::string> imported_symbols(const std::string& path) { return symbols(path, true); }
std::set<std::string> defined_symbols(const std::string& path) { return symbols(path, false, SHT_SYMTAB); }

}  // namespace vn_test
