# Small helpers so that each folder's CMakeLists.txt states only what it depends on.

# vx_folder_library(<name> DEPS ...): a static library of every .cpp in this folder.
function(vx_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND sources ${ARG_SOURCES})
  # Headers are listed too: moc then sees a Q_OBJECT header added after the first
  # configure (otherwise an incremental build links without its meta-object code).
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    # A folder without sources yet still yields a real library, so every later line of
    # its CMakeLists.txt (private include paths, definitions) keeps working.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp)
    file(WRITE ${placeholder} "// ${name} has no sources yet\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources} ${headers})
  # With Ninja, moc re-runs only when a file it scanned before changes; a file added
  # since would never be scanned. A changed file list therefore drops the moc stamp.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${name}_files.txt)
  set(previous "")
  if(EXISTS ${listing})
    file(READ ${listing} previous)
  endif()
  if(NOT previous STREQUAL "${sources};${headers}")
    file(WRITE ${listing} "${sources};${headers}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vx_folder_tests(DEPS ...): one test executable per *_test.cpp in this folder.
# Files named *_gui_test.cpp need a real display and carry the "display" label;
# scripts/test runs the whole ctest under one xvfb-run.
# A test program run whole: past the sum of its tests' own waits on a loaded two-core machine.
set(VX_WHOLE_TEST_TIMEOUT 1800)

function(vx_folder_tests)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    # Well past the tests' own waits (60 s each): a loaded machine stalls whole processes.
    set(ARG_TIMEOUT 300)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem "${stem}")
    set(target test_${prefix}_${stem})
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE vx_test_support ${ARG_DEPS})
    if(TARGET vx_fixtures)
      add_dependencies(${target} vx_fixtures)
    endif()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
    set(labels unit)
    # One variable only: gtest_discover_tests cannot carry a list in ENVIRONMENT (the second
    # entry became a property of its own). The test main tells display tests by their name.
    set(env "VX_FIXTURES=${CMAKE_BINARY_DIR}/fixtures")
    if(stem MATCHES "_gui$")
      set(labels display)
    endif()
    set(extra)
    if(ARG_RESOURCE_LOCK)
      # Tests that bind one fixed port never run at the same time.
      set(extra RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${extra} TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
                 ENVIRONMENT "${env}")
    # The program also runs whole once, every test after the one before it in one process: work a
    # test leaves running then meets the next test, where a process per test would hide it.
    add_test(NAME ${target}.whole COMMAND ${target})
    set_tests_properties(${target}.whole PROPERTIES ${extra} TIMEOUT ${VX_WHOLE_TEST_TIMEOUT}
      LABELS "${labels};whole" ENVIRONMENT "${env}")
  endforeach()
endfunction()

# Compiles plain data files of the folder's data/ in as strings, one std::string_view per file
# named after it (issue_domains.json -> issue_domains_json) in namespace vx::<namespace>, so a
# library needs no resource setup. Sets <out> to the generated source, which is rewritten only
# when its text changes (a rewrite would rebuild the library on every configure).
function(vx_embed_data out namespace)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/${namespace}.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(content "// Generated from ${folder}/data at configure time.\n#include <string_view>\nnamespace vx::${namespace} {\n")
  foreach(name IN LISTS ARGN)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/data/${name})
    file(READ ${path} text)
    string(MAKE_C_IDENTIFIER ${name} id)
    string(APPEND content "extern const std::string_view ${id};\nconst std::string_view ${id} = R\"vxdata(${text})vxdata\";\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  endforeach()
  string(APPEND content "} // namespace vx::${namespace}\n")
  set(previous "")
  if(EXISTS ${embedded})
    file(READ ${embedded} previous)
  endif()
  if(NOT previous STREQUAL content)
    file(WRITE ${embedded} "${content}")
  endif()
  set(${out} ${embedded} PARENT_SCOPE)
endfunction()
