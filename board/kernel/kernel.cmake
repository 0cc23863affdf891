# The kernel's sources: the portable core and the architecture layers. The
# board builds it with arch/cortex-m, a host build with arch/linux to run the
# kernel suite on the PC.
set(kit_kernel_dir ${CMAKE_CURRENT_LIST_DIR})
set(kit_kernel_core ${kit_kernel_dir}/task.cpp ${kit_kernel_dir}/sched.cpp
  ${kit_kernel_dir}/sem.cpp ${kit_kernel_dir}/mutex.cpp ${kit_kernel_dir}/mbox.cpp)
set(kit_kernel_arch_cortex-m ${kit_kernel_dir}/arch/cortex-m/arch.cpp
  ${kit_kernel_dir}/arch/cortex-m/switch.cpp)
set(kit_kernel_arch_linux ${kit_kernel_dir}/arch/linux/arch.cpp)

# kit_kernel_library(name arch): the core with one layer, as one library (the
# two call each other), seen through board/include. The caller links the
# library with board_fatal (board/fatal.h) under it.
function(kit_kernel_library name arch)
  add_library(${name} STATIC ${kit_kernel_core} ${kit_kernel_arch_${arch}})
  target_include_directories(${name} PUBLIC ${kit_kernel_dir}/../include
    PRIVATE ${kit_kernel_dir} ${kit_kernel_dir}/arch/${arch})
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()
