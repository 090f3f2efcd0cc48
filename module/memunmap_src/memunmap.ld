/* The unmap module's image: one loadable segment at the module's fixed
   address, the entry (section .text.entry) first in it, the manifest
   in its own section inside the segment. Any other section fails the
   link, so the image holds nothing this script does not place. */
ENTRY(memunmap_init)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x37c00000;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .hkp_manifest : { KEEP(*(.hkp_manifest)) } :image
  .data : { *(.data .data.* .data.rel.ro .data.rel.ro.*) } :image
  .bss : { *(.bss .bss.* COMMON) } :image
  /* Sections the linker makes for every image; an image without
     position-dependent relocations leaves them empty (see the asserts). */
  .got : { *(.got) *(.igot) } :image
  .got.plt : { *(.got.plt) *(.igot.plt) } :image
  .iplt : { *(.iplt) } :image
  .rela.dyn : { *(.rela.*) } :image
  ASSERT(SIZEOF(.got) == 0 && SIZEOF(.iplt) == 0 && SIZEOF(.rela.dyn) == 0,
         "the module image needs no relocation at load")
  /* Debugging information: kept in the file, not loaded. */
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_frame 0 : { *(.debug_frame) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
