// post_link STEP IMAGE: the steps run on a linked image on the build
// machine, each in place, writing back only the bytes it changes (the file
// keeps its mode and owner).
//
//   post_link stubs IMAGE
//       The module's stub section, right after the link: no assembler or
//       linker option leaves a section's name empty, and the linker rounds
//       a section's virtual size up to its alignment. The section's name
//       field is cleared and its virtual size set to the end of the last
//       name's NUL. Where the table starts and ends is read from the
//       image's own COFF symbols stub_table and stub_table_end, as the
//       assembler laid the stubs out; the section must begin at the table
//       and start with a stub's call (binding/binding_layout.h).
//   post_link layout IMAGE HEADER
//       Where the module keeps its binding records (binding/state_symbols.h),
//       for braxilon-explain --pid, which reads them in a live process from
//       the stripped module a user has: IMAGE's build id, which the stripped
//       image keeps, and each record's offset from the image base, from
//       IMAGE's own COFF symbols, written as the C++ header HEADER; IMAGE is
//       not changed. A record the symbols lack stops the build with its name.
//   post_link seal IMAGE
//       The last step of every shipped image, after objcopy has stripped
//       it. GNU ld, and objcopy for any image it writes, give .rsrc write
//       access (binutils' table of known PE sections insists on it,
//       whatever flags the section had); nothing writes a resource, so the
//       section loses it here. Then the image checksum, which objcopy
//       computed for the old header, is set again.
//
// Exit code 0: done; 1: the image is not what the step expects (one line
// on the error stream, the file unchanged); 2: bad use.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include "binding/binding_layout.h"
#include "binding/state_symbols.h"
#include "peimage/build_id.h"
#include "shipping/image_layout.h"

namespace {

struct image {
  const char* file;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> changed;  // offset and length of each byte range stored
};

int fail(const image& m, const std::string& why) {
  fprintf(stderr, "post_link: %s: %s\n", m.file, why.c_str());
  return 1;
}

void store(image& m, uint64_t at, const void* from, uint64_t length) {
  memcpy(m.bytes.data() + at, from, length);
  m.changed.push_back({at, length});
}

void store32(image& m, uint64_t at, uint32_t value) { store(m, at, &value, 4); }

// The changed ranges, written into the file where they lie.
int write_back(const image& m) {
  std::fstream out(m.file, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, length] : m.changed)
    out.seekp(static_cast<std::streamoff>(at))
        .write(reinterpret_cast<const char*>(m.bytes.data() + at), static_cast<std::streamsize>(length));
  if (!out.flush()) return fail(m, "cannot be written");
  return 0;
}

uint64_t section_header_at(const pe::header_offsets& h, size_t index) {
  return h.section_table + index * sizeof(pe::section_header);
}

int finish_stubs(image& m, const pe_file& pe, const pe::header_offsets& h) {
  uint32_t start = 0, end = 0;
  if (!pe::symbol_rva(pe, m.bytes.data(), m.bytes.size(), "stub_table", &start) ||
      !pe::symbol_rva(pe, m.bytes.data(), m.bytes.size(), "stub_table_end", &end) || end <= start)
    return fail(m, "no stub_table and stub_table_end among its symbols");
  const uint32_t size = end - start;
  for (size_t i = 0; i < pe.sections().size(); ++i) {
    const pe_section& s = pe.sections()[i];
    if (s.rva != start) continue;
    if (s.raw_size < size || uint64_t{s.raw_offset} + 2 > m.bytes.size() ||
        m.bytes[s.raw_offset] != stub_call_byte0 || m.bytes[s.raw_offset + 1] != stub_call_byte1)
      return fail(m, "the stub section does not hold the table");
    const uint64_t header = section_header_at(h, i);
    const uint8_t no_name[sizeof(pe::section_header::name)] = {};
    store(m, header + offsetof(pe::section_header, name), no_name, sizeof no_name);
    store32(m, header + offsetof(pe::section_header, virtual_size), size);
    return write_back(m);
  }
  return fail(m, "no section begins at stub_table");
}

int write_layout(const image& m, const pe_file& pe, const char* header) {
  pe::codeview_rsds id;
  if (!build_id_of(pe, &id)) return fail(m, "has no build id");
  std::ostringstream out;
  std::string file = m.file;
  out << "// Written by post_link layout from " << file.substr(file.find_last_of("/\\") + 1) << "\n"
      << "// and its symbols: where this build keeps its binding records.\n"
      << "#pragma once\n#include \"binding/state_symbols.h\"\n\n"
      << "inline constexpr module_layout built_module_layout = {\n    {";
  for (unsigned i = 0; i < sizeof id.guid; ++i) out << (i ? ", " : "") << static_cast<unsigned>(id.guid[i]);
  out << "},\n    " << id.age << "u,\n    {\n";
  for (unsigned i = 0; i < state_symbol_count; ++i) {
    uint32_t rva = 0;
    if (!pe::symbol_rva(pe, m.bytes.data(), m.bytes.size(), state_symbol_names[i], &rva))
      return fail(m, std::string("has no symbol ") + state_symbol_names[i] +
                         ": binding/state_symbols.h names a record this module does not have");
    out << "        0x" << std::hex << rva << std::dec << "u,  // " << state_symbol_names[i] << "\n";
  }
  out << "    }};\n";
  std::ofstream written(header, std::ios::binary | std::ios::trunc);
  if (!(written << out.str()) || !written.flush()) {
    fprintf(stderr, "post_link: %s: cannot be written\n", header);
    return 1;
  }
  return 0;
}

int seal(image& m, const pe_file& pe, const pe::header_offsets& h) {
  unsigned sealed = 0;
  for (size_t i = 0; i < pe.sections().size(); ++i) {
    const pe_section& s = pe.sections()[i];
    if (s.name != ".rsrc") continue;
    store32(m, section_header_at(h, i) + offsetof(pe::section_header, characteristics),
            s.characteristics & ~pe::scn_write);
    ++sealed;
  }
  if (!sealed) return fail(m, "has no .rsrc section");
  const uint64_t checksum_at = h.optional_header + offsetof(pe::optional_header32, checksum);
  store32(m, checksum_at, pe::image_checksum(m.bytes.data(), m.bytes.size(), checksum_at));
  return write_back(m);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc >= 3 ? argv[1] : "";
  if (!((step == "stubs" || step == "seal") && argc == 3) && !(step == "layout" && argc == 4)) {
    fprintf(stderr, "usage: post_link stubs|seal IMAGE\n       post_link layout IMAGE HEADER\n");
    return 2;
  }
  image m{argv[2], {}, {}};
  {
    std::ifstream in(m.file, std::ios::binary);
    if (!in) return fail(m, "cannot be read");
    m.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const pe_file pe(m.bytes);
  if (!pe.ok() || !pe.is_pe32()) return fail(m, pe.ok() ? "not a 32-bit image" : pe.error());
  const pe::header_offsets h = pe::headers_of(pe, m.bytes.data(), m.bytes.size());
  if (step == "layout") return write_layout(m, pe, argv[3]);
  return step == "stubs" ? finish_stubs(m, pe, h) : seal(m, pe, h);
}
