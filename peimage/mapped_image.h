// An image as the loader mapped it, read whole from a process: each
// section's bytes at its RVA, SizeOfImage bytes in all. describe_mapping
// makes such a copy readable by pe_file, by saying in the copy's own
// section table that each section's stored bytes lie at its RVA, as many of
// them as the copy holds, and in its optional header that its base is
// where it was mapped, as the addresses the loader relocated in it say; the
// parser then reads it as it reads a file, with every check it makes of
// one. Platform-free, like the parser.
#pragma once
#include <cstdint>
#include <vector>

// Where a section lies in the mapping: its RVA and how many of its bytes
// the copy holds.
struct mapped_section {
  uint32_t rva, bytes;
};

// base: the address it was mapped at. False, with the copy unchanged, when
// its headers and section table do not lie within it: the parser would
// refuse it anyway. The copy need hold only its headers so far: sections
// (when given) says which bytes to fill in from the mapping, each section
// where the copy now says it lies.
bool describe_mapping(std::vector<uint8_t>& image, uint32_t base, std::vector<mapped_section>* sections = nullptr);
