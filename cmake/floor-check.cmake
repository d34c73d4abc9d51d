# cmake -DROOT=<part folder> -DPREFIX=<include prefix> -DFLOOR=<sub-folder>
#       -DALLOWED=<sub-folders, comma-separated> -DSTAMP=<file> -P floor-check.cmake
# Fails when a source of FLOOR includes a header of a sibling sub-folder that
# is not in ALLOWED: the floors of a part include downwards only.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(GLOB_RECURSE sources ${ROOT}/${FLOOR}/*.h ${ROOT}/${FLOOR}/*.cc)
list(FILTER sources EXCLUDE REGEX "(_test\\.cc|_testing\\.h)$")
set(bad "")
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "^#include \"${PREFIX}[^/]+/")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"${PREFIX}([^/]+)/.*" "\\1" floor "${line}")
    if(NOT floor IN_LIST ALLOWED)
      file(RELATIVE_PATH rel ${ROOT} ${src})
      string(APPEND bad "\n  ${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${FLOOR}/ may include only ${ALLOWED}:${bad}")
endif()
file(WRITE ${STAMP} "")
