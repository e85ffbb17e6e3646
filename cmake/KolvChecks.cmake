# Build checks chosen at configure time: warnings as errors, sanitizers, fuzzing instrumentation.
#
#   KOLV_WERROR    warnings in the project's own code fail the build (third-party headers are
#                  system headers and stay quiet). Off for wheels built by pip, whose compiler
#                  may warn about things ours does not.
#   KOLV_SANITIZE  a -fsanitize= list, e.g. "address,undefined" or "thread"; empty for none.
#   KOLV_FUZZ      clang's libFuzzer coverage on every library; builds the targets in fuzz/.

if(DEFINED SKBUILD)
  set(kolv_werror_default OFF)
else()
  set(kolv_werror_default ON)
endif()
option(KOLV_WERROR "Treat warnings in the project's own code as errors" ${kolv_werror_default})
set(KOLV_SANITIZE "" CACHE STRING "Sanitizers to instrument with (-fsanitize= list)")
option(KOLV_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(KOLV_WERROR)
  add_compile_options(-Werror)
endif()

if(KOLV_SANITIZE)
  add_compile_options(-fsanitize=${KOLV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KOLV_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation hides from g++ which paths initialise a value, so it reports
    # -Wmaybe-uninitialized inside std::expected and Asio's channels where the plain build,
    # whose warnings are the ones checked, sees none.
    add_compile_options(-Wno-maybe-uninitialized)
    if(KOLV_SANITIZE MATCHES "thread")
      # g++ warns that TSan does not model atomic_thread_fence, which Asio uses around handler
      # invocation (on top of the mutexes of its queues, which TSan sees) and after the last
      # decrement of a reference count; the one false report the latter gives is suppressed,
      # with its reason, in scripts/sanitizers/tsan.supp.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  if(KOLV_SANITIZE MATCHES "undefined")
    # Undefined behaviour stops the test that hit it instead of scrolling past.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(KOLV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOLV_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# True when the sanitizer list holds `name`.
function(kolv_sanitizing name out)
  string(REPLACE "," ";" list "${KOLV_SANITIZE}")
  if(name IN_LIST list)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# kolv_asio_coroutine_sources(<files>...): sources where g++ 12 reports
# -Wmismatched-new-delete inside Asio's awaitable frames. It is a false positive: the frame
# comes from Asio's recycling allocator (aligned_alloc) and goes back through the frame's own
# operator delete, which frees it with free(); g++ 12 pairs the delete with the allocation
# without seeing through the allocator. Silenced for the listed files only.
function(kolv_asio_coroutine_sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()
