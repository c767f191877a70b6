# Helpers shared by every folder: one static library per src/ folder, warnings as errors for our
# own code, and test executables registered with CTest under a label.

set(PINDREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)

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
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${PINDREL_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pindrel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
