# The version resource every shipped file carries, made from the one project
# version (project() in the top CMakeLists.txt): FILEVERSION and
# PRODUCTVERSION major,minor,patch,0, the texts FileVersion and
# ProductVersion major.minor.patch. braxilon.txt states the file version as
# BRAXILON_FILE_VERSION gives it. GNU windres compiles it into a COFF
# object for both trees: GNU ld and lld both link its .rsrc section.

set(BRAXILON_FILE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," BRAXILON_FILE_VERSION_COMMAS ${BRAXILON_FILE_VERSION})
set(BRAXILON_PRODUCT_NAME "BRAXILON for the Quillmere run-time system")

# braxilon_version_resource(<name> <file name> DLL|APP <description>):
# an object library <name> holding the version resource of <file name>
# (a library or a program), described in words a person understands. The
# file's target takes it as $<TARGET_OBJECTS:<name>>; it is a library of its
# own so that no compiler option of the file's code reaches windres.
function(braxilon_version_resource name file_name type description)
  set(BRAXILON_RC_FILE_NAME ${file_name})
  get_filename_component(BRAXILON_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(BRAXILON_RC_FILE_TYPE VFT_${type})
  set(BRAXILON_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/resources/version_info.rc.in ${rc} @ONLY)
  add_library(${name} OBJECT ${rc})
endfunction()
