# Helpers shared by every folder: one static library per src/ folder, warnings as errors for our
# own code, and test executables registered with CTest under a label.

set(PINDREL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang's analysis of the lock annotations (platform/runtime/thread_annotations.h).
  list(APPEND PINDREL_WARNINGS -Wshadow-uncaptured-local -Wthread-safety)
else()
  list(APPEND PINDREL_WARNINGS -Wshadow=local)
endif()

# pindrel_library(NAME <target> [DEPS <targets...>] [SYSTEM_DEPS <targets...>])
# Collects every .cpp/.c below the calling folder.
function(pindrel_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${L_NAME} STATIC ${srcs})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${L_NAME} PRIVATE ${PINDREL_WARNINGS})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} ${L_SYSTEM_DEPS} Threads::Threads)
endfunction()

# pindrel_test(NAME <exe> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [WHOLE] [TIMEOUT s])
# Each test case becomes a CTest test carrying the label. WHOLE registers the executable as one
# test instead, for suites whose fixture starts an expensive server once.
function(pindrel_test)
  cmake_parse_arguments(T "WHOLE" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan_suppressions.cpp)
  target_compile_options(${T_NAME} PRIVATE ${PINDREL_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pindrel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  else()
    # Listing the cases takes well under a second; the bound is as long as a test's own, since a
    # build on a loaded machine (one out of memory stalls every process for minutes) must not
    # fail for it.
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 300)
  endif()
endfunction()

# pindrel_test_folder(PREFIX <name> LIBS <targets...> [RECURSE])
# One test executable per label from the calling folder's files (and its sub-folders with RECURSE):
#   *_test.cpp             -> <name>_unit_tests         (label unit: no server)
#   *_integration_test.cpp -> <name>_integration_tests  (label integration: a real server)
#   *_e2e_test.cpp         -> <name>_e2e_tests          (label e2e: the built executable)
# Each test case runs as its own CTest test, in its own process.
function(pindrel_test_folder)
  cmake_parse_arguments(F "RECURSE" "PREFIX" "LIBS" ${ARGN})
  set(glob GLOB)
  if(F_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(${glob} integration CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_integration_test.cpp)
  file(${glob} e2e CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_e2e_test.cpp)
  set(unit ${all})
  if(integration)
    list(REMOVE_ITEM unit ${integration})
  endif()
  if(e2e)
    list(REMOVE_ITEM unit ${e2e})
  endif()
  if(unit)
    pindrel_test(NAME ${F_PREFIX}_unit_tests LABEL unit SOURCES ${unit} LIBS ${F_LIBS})
  endif()
  if(integration)
    pindrel_test(NAME ${F_PREFIX}_integration_tests LABEL integration SOURCES ${integration}
      LIBS ${F_LIBS})
  endif()
  if(e2e)
    pindrel_test(NAME ${F_PREFIX}_e2e_tests LABEL e2e SOURCES ${e2e} LIBS ${F_LIBS})
    target_compile_definitions(${F_PREFIX}_e2e_tests PRIVATE
      PINDREL_RECORDER_PATH="$<TARGET_FILE:pindrel-recorder>")
    add_dependencies(${F_PREFIX}_e2e_tests pindrel-recorder)
  endif()
endfunction()
