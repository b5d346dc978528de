# Shared build rules: warnings as errors, sanitizers, and one function per kind of target.

set(HALVORN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

# Every test executable carries its own copy of the libraries' debug information, about a
# hundred copies per build; compressed, the CI's three builds fit on a much smaller disk.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz HALVORN_COMPILER_COMPRESSES_DEBUG)
check_linker_flag(CXX -gz HALVORN_LINKER_COMPRESSES_DEBUG)
if(HALVORN_COMPILER_COMPRESSES_DEBUG AND HALVORN_LINKER_COMPRESSES_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(HALVORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(HALVORN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(HALVORN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# halvorn_module(NAME [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library from every .cpp under src/ of the calling folder (one folder per concern),
# exporting include/.
function(halvorn_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HALVORN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# halvorn_tests(MODULE [DEPS ...])
# One test executable per *Tests.cpp under tests/ (mirroring the concern folders of src/),
# sharing the helpers in tests/support/.
# A first line of the form "// labels: x11;threaded" sets the test's CTest labels.
function(halvorn_tests module)
  if(NOT HALVORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(support ${module}TestSupport)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support_sources AND NOT TARGET ${support})
    add_library(${support} STATIC ${support_sources})
    target_include_directories(${support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_options(${support} PRIVATE ${HALVORN_WARNINGS})
    target_link_libraries(${support} PUBLIC ${module} ${ARG_DEPS} GTest::gtest GTest::gmock)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Tests.cpp)
  list(FILTER tests EXCLUDE REGEX "/tests/support/")
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    add_executable(${test_name} ${test_source})
    target_include_directories(${test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                    ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${test_name} PRIVATE ${HALVORN_WARNINGS})
    target_link_libraries(${test_name} PRIVATE ${module} ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET ${support})
      target_link_libraries(${test_name} PRIVATE ${support})
    endif()
    add_test(NAME ${test_name} COMMAND ${test_name})
    file(STRINGS ${test_source} first_line LIMIT_COUNT 1)
    set(labels ${module})
    if(first_line MATCHES "^// labels: (.*)$")
      list(APPEND labels ${CMAKE_MATCH_1})
    endif()
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
    # One lock per shared service the test touches: the Avahi daemon, the namespace names,
    # the X screen (monitors and windows) and the PulseAudio null sink. All in one list, as
    # setting the property again would drop the earlier lock.
    set(locks)
    foreach(shared avahi netns x11 pulse)
      if(shared IN_LIST labels)
        list(APPEND locks ${shared})
      endif()
    endforeach()
    if(locks)
      set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
    # A test whose figures hold only while real coding keeps up with its frames runs alone.
    if("serial" IN_LIST labels)
      set_tests_properties(${test_name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()

# halvorn_fuzzer(NAME SOURCE DEPS...): a libFuzzer target.
function(halvorn_fuzzer name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${HALVORN_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()
