# kolv_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#             [SERVER_TESTS <patterns>...] [TSAN <tests|server_tests>...])
# One static library per module folder: src/*.cpp, public headers under include/.
# DEPS are what the module's public headers use, so its callers get them too; PRIVATE_DEPS
# only its sources use (curl, OpenSSL, ICU, SQLite and the like stay out of callers' compile
# lines). Unit tests in tests/*.cpp become <name>_tests, registered with CTest one case at a
# time; they see the module's src/ folder, so they link its private dependencies as well.
# Tests matching a SERVER_TESTS pattern share a server started once per process: they become
# <name>_server_tests, registered as one CTest test.
# TSAN names which of the two test targets exercise state shared between threads: their tests
# carry the CTest label "tsan" and the targets are listed in the global property
# KOLV_TSAN_TARGETS, which the top level writes to <build>/tsan-targets.txt for scripts/sanitize.
function(kolv_module name)
  cmake_parse_arguments(KM "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SERVER_TESTS;TSAN" ${ARGN})
  foreach(kind ${KM_TSAN})
    if(NOT kind MATCHES "^(tests|server_tests)$")
      message(FATAL_ERROR "${name}: TSAN takes tests or server_tests, not ${kind}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KOLV_TSAN_TARGETS ${name}_${kind})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${KM_DEPS} PRIVATE ${KM_PRIVATE_DEPS})
  else()
    if(KM_PRIVATE_DEPS)
      message(FATAL_ERROR "${name}: a header-only module has no private dependencies")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${KM_DEPS})
  endif()
  if(KOLV_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    set(server_tests)
    foreach(pattern ${KM_SERVER_TESTS})
      file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${pattern})
      list(APPEND server_tests ${matched})
    endforeach()
    if(server_tests)
      list(REMOVE_ITEM tests ${server_tests})
      add_executable(${name}_server_tests ${server_tests})
      target_include_directories(${name}_server_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                              ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_server_tests PRIVATE ${name} ${KM_PRIVATE_DEPS} ${KM_TEST_DEPS}
                            kolv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_server_tests PRIVATE KOLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      add_test(NAME ${name}_server_tests COMMAND ${name}_server_tests)
      set_tests_properties(${name}_server_tests PROPERTIES TIMEOUT 900)
      if("server_tests" IN_LIST KM_TSAN)
        set_tests_properties(${name}_server_tests PROPERTIES LABELS tsan)
      endif()
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE ${name} ${KM_PRIVATE_DEPS} ${KM_TEST_DEPS}
                                                  GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE KOLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      set(labels)
      if("tests" IN_LIST KM_TSAN)
        set(labels LABELS tsan)
      endif()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels})
    endif()
  endif()
endfunction()
