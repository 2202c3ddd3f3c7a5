# Fails when a file includes a header of a module that comes later in the
# module order (QF_MODULES in the top-level CMakeLists.txt): the order is the
# layering, and every target sees the whole source tree on its include path,
# so the compiler alone would not notice a wrong-way include.
#
#   cmake -DSOURCE_DIR=<root> "-DMODULES=base;event;..." -P check_include_order.cmake
#
# A file belongs to the module whose directory is the longest prefix of its
# path; so does an included "dir/.../file.h". Includes of paths outside every
# module (generated code, system headers) are not judged.
if(NOT SOURCE_DIR OR NOT MODULES)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DMODULES=... -P check_include_order.cmake")
endif()

# The module (its index in MODULES) of a path relative to SOURCE_DIR, or -1.
function(module_of path out)
  set(best -1)
  set(best_len 0)
  set(i 0)
  foreach(m ${MODULES})
    string(LENGTH "${m}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${m}/" AND len GREATER best_len)
      set(best ${i})
      set(best_len ${len})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

set(bad "")
foreach(m ${MODULES})
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${m}/*.h" "${SOURCE_DIR}/${m}/*.cc")
  foreach(f ${files})
    module_of("${f}" own)
    list(GET MODULES ${own} own_name)
    if(NOT own_name STREQUAL m)
      continue()  # a nested module's file: judged under that module
    endif()
    file(STRINGS "${SOURCE_DIR}/${f}" lines REGEX "^#include \"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
      module_of("${inc}" theirs)
      if(theirs GREATER own)
        list(GET MODULES ${theirs} theirs_name)
        list(APPEND bad "${f} (${m}) includes ${inc} (${theirs_name}, later in the order)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes against the module order:\n  ${text}")
endif()
list(LENGTH MODULES n)
message(STATUS "include order: ${n} modules checked, every include points down or sideways")
