/* Memory map of the emulated MPS2 board with a Cortex-M4 (AN386): code RAM
 * (loaded by the emulator like flash) at 0, data RAM at 0x20000000. There is
 * no heap: nothing here gives malloc or sbrk any memory. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

/* The main stack serves reset, main until the kernel starts, and afterwards
 * every exception handler; tasks run on their own stacks. The kernel's task
 * stacks are one section, .task_stacks. An image's link may set either size
 * (--defsym, kit_board_image's MAIN_STACK and TASK_STACKS): the firmware gives
 * exactly what its tasks and handlers need; test images take these defaults. */
MAIN_STACK_SIZE = DEFINED(MAIN_STACK_SIZE) ? MAIN_STACK_SIZE : 8K;
TASK_STACKS_SIZE = DEFINED(TASK_STACKS_SIZE) ? TASK_STACKS_SIZE : 64K;

ENTRY(reset_handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))          /* VTOR resets to 0: the table must come first */
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } > CODE

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > CODE
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .main_stack (NOLOAD) : ALIGN(8)
  {
    __main_stack_bottom = .;
    . += MAIN_STACK_SIZE;
    __main_stack_top = .;
  } > RAM

  .task_stacks (NOLOAD) : ALIGN(8)
  {
    __task_stacks_start = .;
    . += TASK_STACKS_SIZE;
    __task_stacks_end = .;
  } > RAM

  /DISCARD/ : { *(.ARM.attributes.discarded) }
}
