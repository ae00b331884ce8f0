# Compiler settings shared by every target of the project. Two of GCC 12's
# warnings stay off because its optimiser reports false positives with them:
# -Wnull-dereference (accessors whose null result the caller has ruled out by
# the value's type) and -Wrestrict (string concatenation at -O3).
add_library(kestrin_warnings INTERFACE)
target_compile_options(kestrin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2 $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<BOOL:${KESTRIN_WERROR}>:-Werror>)

# kestrin_library(NAME SOURCES... [LINK libs...])
# A library target whose headers are included from the repository root
# ("os/base/Value.h").
function(kestrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE kestrin_warnings)
endfunction()
