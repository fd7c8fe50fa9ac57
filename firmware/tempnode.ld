/* Memory layout of the tempnode image on the STM32F405/407. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

/* .data gets a program header of its own, so that its load address lies in flash: a loader of
   PT_LOAD segments then puts the initial values where the reset entry copies them from. */
PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  ram  PT_LOAD FLAGS(6);
}

SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH :text

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH :text

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH :text

  /* The reset entry runs no constructors: these stay empty, and a check of the image says so. */
  .preinit_array : { KEEP(*(.preinit_array*)) } > FLASH :text
  .init_array : { KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) } > FLASH :text
  .fini_array : { KEEP(*(SORT(.fini_array.*))) KEEP(*(.fini_array)) } > FLASH :text

  .data : ALIGN(4)
  {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH :data
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM AT > RAM :ram

  .stack (NOLOAD) : ALIGN(8) { KEEP(*(.stack)) } > RAM AT > RAM :ram
}
