# Shared build rules of the kit.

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
