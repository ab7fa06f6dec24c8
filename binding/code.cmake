# The module's binding code: opstubs (stub table, binder_slot, null_entry)
# and owrtsglu (binder, lock, discovery, version check, failure report).
set(BRAXILON_ENTRIES ${CMAKE_CURRENT_SOURCE_DIR}/entries.txt CACHE INTERNAL "")
set(BRAXILON_STUB_TOOL ${CMAKE_CURRENT_SOURCE_DIR}/stub_table.pl CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/stub_table.S
  COMMAND ${PERL} ${BRAXILON_STUB_TOOL} generate ${BRAXILON_ENTRIES} ${CMAKE_CURRENT_BINARY_DIR}/stub_table.S
  DEPENDS ${BRAXILON_ENTRIES} ${BRAXILON_STUB_TOOL} ${CMAKE_CURRENT_SOURCE_DIR}/binding_layout.h
  VERBATIM)
# clang's assembler would record only the generated file's folder, under the
# wrong one of the build's path rules (cmake/braxilon_ship.cmake).
if(CMAKE_ASM_COMPILER_ID STREQUAL Clang)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/stub_table.S PROPERTIES COMPILE_OPTIONS -g0)
endif()

add_library(braxilon_code OBJECT
  ${CMAKE_CURRENT_BINARY_DIR}/stub_table.S
  stub_support.S
  lazy_binder.S
  loader_lock.S
  lazy_binder.cpp
  bind_lock.cpp
  process_end.cpp
  binding_state.cpp
  discovery.cpp
  version_check.cpp
  failure_report.cpp)
target_link_libraries(braxilon_code PRIVATE braxilon_product_flags braxilon_stack_protection)
