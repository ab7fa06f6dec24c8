// module_layout MODULE SYMBOLS OUT: run on the build machine once the module
// is linked. Writes the header that tells braxilon-explain where this
// build of braxilon.dll keeps its binding records (binding/state_symbols.h),
// so that the tool reads them in a live process from the stripped module a
// user has: the build id of MODULE (the shipped image, which keeps the
// unstripped link's) and each record's offset from the image base, taken
// from SYMBOLS, the nm listing of the unstripped link (module_symbols.sh).
// A record the listing lacks stops the build with its name.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include "binding/state_symbols.h"
#include "peimage/build_id.h"

namespace {

int fail(const std::string& why) {
  fprintf(stderr, "module_layout: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: module_layout MODULE SYMBOLS OUT\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string(argv[1]) + ": cannot be read");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const pe_file pe(bytes);
  if (!pe.ok() || !pe.is_pe32()) return fail(std::string(argv[1]) + ": " + (pe.ok() ? "not a 32-bit image" : pe.error()));
  pe::codeview_rsds id;
  if (!build_id_of(pe, &id)) return fail(std::string(argv[1]) + ": no build id");

  // "<vma> <type> <name>" per line; the image base as __image_base__. A
  // name listed at two addresses names no one record.
  std::map<std::string, uint64_t> vma;
  std::map<std::string, bool> twice;
  {
    std::ifstream in(argv[2]);
    if (!in) return fail(std::string(argv[2]) + ": cannot be read");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string address, type, name;
      if (!(fields >> address >> type >> name)) continue;
      const uint64_t at = std::stoull(address, nullptr, 16);
      if (!vma.emplace(name, at).second && vma[name] != at) twice[name] = true;
    }
  }
  const auto base = vma.find("__image_base__");
  if (base == vma.end()) return fail(std::string(argv[2]) + ": no __image_base__");
  if (base->second != pe.optional_header().image_base) return fail(std::string(argv[2]) + " is not the symbols of " + argv[1]);

  std::ostringstream out;
  const std::string module = argv[1];
  out << "// Written by shipping/module_layout from " << module.substr(module.find_last_of("/\\") + 1) << "\n"
      << "// and its symbols: where this build keeps its binding records.\n"
      << "#pragma once\n#include \"binding/state_symbols.h\"\n\n"
      << "inline constexpr module_layout built_module_layout = {\n    {";
  for (unsigned i = 0; i < sizeof id.guid; ++i) out << (i ? ", " : "") << static_cast<unsigned>(id.guid[i]);
  out << "},\n    " << id.age << "u,\n    {\n";
  for (unsigned i = 0; i < state_symbol_count; ++i) {
    const auto s = vma.find(state_symbol_names[i]);
    if (s == vma.end())
      return fail(std::string(argv[2]) + " has no " + state_symbol_names[i] +
                  ": binding/state_symbols.h names a record this module does not have");
    if (twice.count(s->first)) return fail(std::string(argv[2]) + " lists " + s->first + " at two addresses");
    if (s->second < base->second || s->second - base->second >= pe.optional_header().size_of_image)
      return fail(std::string(state_symbol_names[i]) + " lies outside the image");
    out << "        0x" << std::hex << (s->second - base->second) << std::dec << "u,  // " << state_symbol_names[i]
        << "\n";
  }
  out << "    }};\n";
  std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
  if (!(file << out.str()) || !file.flush()) return fail(std::string(argv[3]) + ": cannot be written");
  return 0;
}
