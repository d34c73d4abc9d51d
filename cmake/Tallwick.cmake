# Helpers that give every component the same shape: one static library from
# the folder's *.cc files, one test binary from its *_test.cc files, and a
# separate binary for tests that start a real peer (*_peer_test.cc, label "peer")
# one for tests that need a window (*_gui_test.cc, label "gui"; each runs
# under its own Xvfb and D-Bus session, so no display is needed), and one for
# tests that kill a writer at random moments (*_crash_test.cc, label "crash").

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Werror)

function(tw_warnings target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
endfunction()

# tw_component(<name> [RECURSE] [FOLDER sub-folder] [DEPS targets...] [TEST_DEPS targets...])
# RECURSE takes the sources of the folder's sub-folders too (a component laid
# out by concern); FOLDER takes those of one sub-folder alone (one floor of a
# component laid out in floors), with the component's testdata.
# The layers go one way: base, platform, components, apps; a lower layer never
# includes a higher one. The library target is tw_<name> with '-' turned into '_'.
function(tw_component name)
  cmake_parse_arguments(A "RECURSE" "FOLDER" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" id "${name}")
  set(lib tw_${id})
  if(A_FOLDER)
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_FOLDER}/*.cc)
  elseif(A_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER all EXCLUDE REGEX "/testdata/")
  else()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${A_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${A_DEPS})
  endif()
  if(srcs)
    tw_warnings(${lib})
  endif()
  set_property(GLOBAL APPEND PROPERTY TW_LIBRARIES ${lib})

  if(NOT TALLWICK_TESTS)
    return()
  endif()
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(peer_tests ${tests})
  list(FILTER peer_tests INCLUDE REGEX "_peer_test\\.cc$")
  set(gui_tests ${tests})
  list(FILTER gui_tests INCLUDE REGEX "_gui_test\\.cc$")
  set(crash_tests ${tests})
  list(FILTER crash_tests INCLUDE REGEX "_crash_test\\.cc$")
  list(FILTER tests EXCLUDE REGEX "_(peer|gui|crash)_test\\.cc$")
  if(tests)
    tw_test_binary(${lib}_tests "" ${lib} "${A_TEST_DEPS}" ${tests})
  endif()
  if(peer_tests)
    tw_test_binary(${lib}_peer_tests peer ${lib} "${A_TEST_DEPS}" ${peer_tests})
  endif()
  if(gui_tests)
    tw_test_binary(${lib}_gui_tests gui ${lib} "${A_TEST_DEPS}" ${gui_tests})
  endif()
  if(crash_tests)
    tw_test_binary(${lib}_crash_tests crash ${lib} "${A_TEST_DEPS}" ${crash_tests})
  endif()
endfunction()

# tw_floors(<libraries> FLOORS <sub-folders, lowest first>): the build of each
# library fails while a file of the component's floors, tests aside, includes
# a floor above its own (tools/check-floors).
function(tw_floors)
  cmake_parse_arguments(A "" "" "LIBRARIES;FLOORS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/floors.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check-floors --except-tests ${CMAKE_CURRENT_SOURCE_DIR} ${A_FLOORS}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${srcs} ${PROJECT_SOURCE_DIR}/tools/check-floors
    COMMENT "Checking that the floors of ${CMAKE_CURRENT_SOURCE_DIR} include downward")
  get_filename_component(part ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_custom_target(${part}_floors DEPENDS ${stamp})
  foreach(lib ${A_LIBRARIES})
    add_dependencies(${lib} ${part}_floors)
  endforeach()
endfunction()

function(tw_test_binary target label lib test_deps)
  add_executable(${target} ${ARGN})
  tw_warnings(${target})
  target_link_libraries(${target} PRIVATE ${lib} ${test_deps} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TW_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(label STREQUAL "gui")
    # Listing and every test go through the emulator: a fresh X server and
    # session bus per run (cmake/gui-session). The timeout bounds a hung window.
    # A window with its web processes counts as four jobs, so that a full
    # parallel run does not starve the dialogs' and pages' own waits.
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/gui-session")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS gui TIMEOUT 180 PROCESSORS 4)
  elseif(label STREQUAL "peer")
    # Alone: a Secret Service daemon must answer within its 5-s bound, which
    # a machine busy with the rest of the suite does not always give it.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS peer RUN_SERIAL TRUE)
  elseif(label)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# tw_bench(<name> sources... DEPS targets...)
function(tw_bench name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${A_UNPARSED_ARGUMENTS})
  tw_warnings(bench_${name})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tw_fuzz(<name> source DEPS targets...): a libFuzzer target with its corpus
# in fuzz/corpus/<name>/.
function(tw_fuzz name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_UNPARSED_ARGUMENTS})
  tw_warnings(fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TW_FUZZ_TARGETS fuzz_${name})
endfunction()

# tw_webview_assets(<target> <c-name> <folder> [FILES names...] [DEPENDS ...]):
# embeds the files under <folder> into <target> as a GResource under the
# prefix "/<c-name>"; the program reaches it with <c-name>_get_resource() from
# "<c-name>.h". Without FILES every file found there at configure time is
# taken; a folder filled at build time names its files and the step that
# makes them (DEPENDS: the files or target made by that step).
function(tw_webview_assets target cname dir)
  cmake_parse_arguments(A "" "" "FILES;DEPENDS" ${ARGN})
  if(A_FILES)
    set(files ${A_FILES})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  endif()
  list(SORT files)
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/${cname}\">\n")
  set(deps "")
  foreach(f ${files})
    string(APPEND xml "    <file>${f}</file>\n")
    list(APPEND deps ${dir}/${f})
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-assets/${cname})
  file(GENERATE OUTPUT ${out}.gresource.xml CONTENT "${xml}")
  add_custom_command(
    OUTPUT ${out}.c ${out}.h
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${dir} --c-name=${cname}
            --generate-source --target=${out}.c ${out}.gresource.xml
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${dir} --c-name=${cname}
            --generate-header --target=${out}.h ${out}.gresource.xml
    DEPENDS ${deps} ${A_DEPENDS} ${out}.gresource.xml
    COMMENT "Embedding ${dir}")
  set_source_files_properties(${out}.c PROPERTIES COMPILE_OPTIONS -w)
  target_sources(${target} PRIVATE ${out}.c ${out}.h)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-assets)
endfunction()
