# kolv_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
# One static library per module folder: src/*.cpp, public headers under include/.
# DEPS are what the module's public headers use, so its callers get them too; PRIVATE_DEPS
# only its sources use (curl, OpenSSL, ICU, SQLite and the like stay out of callers' compile
# lines). Unit tests in tests/*.cpp become <name>_tests, registered with CTest; they see the
# module's src/ folder, so they link its private dependencies as well.
function(kolv_module name)
  cmake_parse_arguments(KM "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE ${name} ${KM_PRIVATE_DEPS} ${KM_TEST_DEPS}
                                                  GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE KOLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
