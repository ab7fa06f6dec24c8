// The steps of interpret (model/interpret.cpp), each from the observation
// to one part of the model.
#pragma once
#include <string>
#include <vector>
#include "explain/model/first_call.h"

namespace step {

struct context {
  const module_file& file;
  const std::vector<int>& order;  // positions in file.stubs, in bind order
  const observation& seen;
  uint32_t main;                  // the main library's handle; 0: none accepted

  // The name of the entry at position e of the bind order, "" for none.
  std::string entry_name(int e) const {
    return e >= 0 && static_cast<size_t>(e) < order.size() ? file.stubs[static_cast<size_t>(order[static_cast<size_t>(e)])].name
                                                           : std::string();
  }
  // The fact about the failed load of event i, or null.
  const load_fact* load_fact_of(size_t i) const {
    for (const load_fact& f : seen.facts.loads)
      if (f.event == i) return &f;
    return nullptr;
  }
  // Whether the inventory found a library file at path.
  bool file_exists(const std::string& path) const;
};

// An object-support library's name (its file name begins with WEXO), a
// main library's (the name itself begins with ZUMRIL), in any case.
bool object_support_name(const std::string& asked);
bool main_library_name(const std::string& asked);
// "5.1": the version as the module formats it.
std::string version_text_of(const version_seen& v);
version_seen version_at(const context& c, size_t i, uint32_t handle);
judged refusal(const context& c, const version_seen& v, const std::string& asked);
candidate object_support_probe(const context& c, size_t i);
candidate load_candidate(const context& c, size_t i, std::string* main_asked);
registry_line key_line(const context& c, size_t i, const first_call& m);
registry_line value_line(const context& c, size_t i);
std::vector<bin_entry> split_bin(const std::string& value, const std::vector<candidate>& asked);
selector_choice choose_selector(const context& c, const first_call& m, const std::string& main_asked);
entry_line entry_of(const context& c, const first_call& m, size_t e);
// The version-key rule as the module applied it, the installed versions and
// the library files found (model/inventory.cpp), from the inventory taken
// after binding, the registry reads and the candidates.
version_key_rule key_rule(const first_call& m);
void take_stock(const context& c, first_call& m);

}  // namespace step
