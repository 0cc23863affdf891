# Shared build rules of the kit.

if(NOT KIT_TARGET_ONLY)
  find_package(Threads REQUIRED)
endif()

set(KIT_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)

# The stack interface as target code sees it: inc/ for "stack/stack.h" and
# "tools/formsplitm.h", and the port header that sets the calls' linkage.
add_library(stack_api INTERFACE)
target_include_directories(stack_api INTERFACE ${PROJECT_SOURCE_DIR}/inc)
if(KIT_TARGET_ONLY)
  target_include_directories(stack_api INTERFACE ${PROJECT_SOURCE_DIR}/inc/stack/bare)
else()
  target_include_directories(stack_api INTERFACE ${PROJECT_SOURCE_DIR}/hosted/include)
endif()

# kit_target_library(name sources...): a library of target code. It sees only the
# stack interface and freestanding headers, and builds without exceptions or RTTI
# on every toolchain. On the host it is served by the hosted port.
function(kit_target_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC stack_api)
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  if(NOT KIT_TARGET_ONLY)
    target_link_libraries(${name} PUBLIC hostedport)
  endif()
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
