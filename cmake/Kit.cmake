# Shared build rules of the kit.

# Two separate choices for a build. KIT_STACK_PORT: which port of the stack
# interface serves the target code and the programs of this build:
#   linux  Linux sockets and threads (hostedtarget, the unit tests), the default
#   lwip   lwIP over a TAP device (lwiptarget)
#   none   no port of the kit: the target objects alone, for a board's own stack
#          (the Cortex-M4 toolchain picks it; the board build adds its own lwIP
#          port, board/)
set(KIT_STACK_PORT linux CACHE STRING "Port of the stack interface: linux, lwip or none")
set_property(CACHE KIT_STACK_PORT PROPERTY STRINGS linux lwip none)
if(NOT KIT_STACK_PORT MATCHES "^(linux|lwip|none)$")
  message(FATAL_ERROR "KIT_STACK_PORT must be linux, lwip or none, not '${KIT_STACK_PORT}'")
endif()
# KIT_STACK_LINKAGE: the linkage of the calls (inc/linkage/*/stackport.h):
#   cxx  C++ symbols in namespace stk, beside the C library's socket calls (Linux)
#   c    the plain C symbols a board's stack exports
if(KIT_STACK_PORT STREQUAL "none")
  set(kit_default_linkage c)
else()
  set(kit_default_linkage cxx)
endif()
set(KIT_STACK_LINKAGE ${kit_default_linkage} CACHE STRING "Linkage of the stack calls: cxx or c")
set_property(CACHE KIT_STACK_LINKAGE PROPERTY STRINGS cxx c)
if(NOT KIT_STACK_LINKAGE MATCHES "^(cxx|c)$")
  message(FATAL_ERROR "KIT_STACK_LINKAGE must be cxx or c, not '${KIT_STACK_LINKAGE}'")
endif()

if(NOT KIT_STACK_PORT STREQUAL "none")
  find_package(Threads REQUIRED)
endif()

set(KIT_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)

# The stack interface as target code sees it: inc/ for "stack/stack.h" and
# "tools/formsplitm.h", and the stackport.h of the build's linkage.
add_library(stack_api INTERFACE)
target_include_directories(stack_api INTERFACE ${PROJECT_SOURCE_DIR}/inc
  ${PROJECT_SOURCE_DIR}/inc/linkage/${KIT_STACK_LINKAGE})

# kit_target_library(name sources...): a library of target code. It sees only the
# stack interface and freestanding headers, and builds without exceptions or RTTI
# on every toolchain. It links no port: each program picks the port library that
# serves it (one build may hold two builds of a port, with other pool sizes).
function(kit_target_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC stack_api)
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endfunction()

# kit_host_program(name sources...): a Linux program, landing in bin/.
function(kit_host_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS})
endfunction()

# Sanitizer builds of the host code: -DKIT_SANITIZE=address,undefined or =thread.
set(KIT_SANITIZE "" CACHE STRING "Sanitizers for the host build (address,undefined or thread)")
if(KIT_SANITIZE)
  add_compile_options(-fsanitize=${KIT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${KIT_SANITIZE})
endif()

# libFuzzer targets need clang; they are registered as tests with the label "fuzz".
option(KIT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KIT_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs")

# The Python suites run on Debian's pytest (stdlib only beside it), each inside a
# private network namespace (tests/netns).
# kit_pytest(NAME FILE GROUP ARGS...): the cases of FILE (under tests/) marked
# GROUP, as one test. Python writes no byte code into the source tree, and
# tests/pytest.ini keeps pytest's cache off.
function(kit_pytest name file group)
  find_program(KIT_PYTEST NAMES pytest-3 REQUIRED)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/netns ${KIT_PYTEST} -q ${PROJECT_SOURCE_DIR}/tests/${file}
            -m ${group} ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endfunction()
