# Toolchain for a Cortex-M4 board: the target code only (KIT_STACK_PORT none), as
# freestanding objects with no C++ runtime. Pick -Os or -O0 with the build type
# (MinSizeRel or Debug); the presets in CMakePresets.json do both.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(KIT_ARM_FLAGS "-mcpu=cortex-m4 -mthumb -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fstack-usage -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${KIT_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KIT_ARM_FLAGS}")
set(KIT_STACK_PORT none CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
