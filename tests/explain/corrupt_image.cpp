// See corrupt_image.h.
#include "explain/corrupt_image.h"
#include "support/harness.h"

image module_image() { return image_of(read_file_bytes(module_path(""))); }

image image_of(std::vector<uint8_t> bytes) {
  image m;
  m.b = std::move(bytes);
  EXPECT_GT(m.b.size(), 0x400u);
  if (m.b.size() < 0x400) return m;
  m.nt = m.rd32(0x3C);
  m.optional = m.nt + nt_optional;
  m.table = m.optional + (m.b[m.nt + nt_optional_size] | m.b[m.nt + nt_optional_size + 1] << 8);
  m.count = static_cast<uint16_t>(m.b[m.nt + nt_sections] | m.b[m.nt + nt_sections + 1] << 8);
  return m;
}

unsigned stub_section(const image& m) {
  for (unsigned i = 0; i < m.count; ++i)
    if (m.rd32(m.section(i)) == 0 && m.rd32(m.section(i) + 4) == 0) return i;
  ADD_FAILURE() << "no unnamed section";
  return 0;
}

// n export names, all pointing at one text of length bytes of 'A' at the
// end of the file (with its NUL when terminated); their ordinals at the first
// function, their tables inside the export directory.
void names_at_one_text(image& m, uint32_t n, size_t length, bool terminated) {
  const uint32_t tables = m.grow(6 * size_t{n}, 0);
  const uint32_t text = m.grow(length + terminated, 'A');
  if (terminated) m.b.back() = 0;
  for (uint32_t i = 0; i < n; ++i) m.wr32(m.offset_of(tables) + 4 * i, text);
  m.wr32(m.exports() + exp_name_count, n);
  m.wr32(m.exports() + exp_names, tables);
  m.wr32(m.exports() + exp_ordinals, tables + 4 * n);
  m.wr32(m.directory(0) + dir_size, tables + 6 * n - m.rd32(m.directory(0)));  // the directory covers the tables
}

// The section holding rva ends there in memory; its stored bytes stay.
void ends_inside(image& m, uint32_t rva) {
  const uint32_t s = m.section(m.section_of(rva));
  m.wr32(s + sec_virtual_size, rva - m.rd32(s + sec_rva));
}


std::string write_temp(const std::string& stem, const std::vector<uint8_t>& bytes) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string file = std::string(temp) + stem + "-" + std::to_string(GetCurrentProcessId()) + ".dll";
  FILE* f = fopen(file.c_str(), "wb");
  EXPECT_NE(f, nullptr) << file;
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return file;
}
