/* Linked into every driver image: the pageable routines (input sections .text.page*) go to a
 * section PAGE and the initialisation code (.text.init*) to a section INIT, as the platform's
 * loader expects them. Each starts on a page, as every section of an image must. */
SECTIONS
{
  PAGE BLOCK(__section_alignment__) : { *(.text.page .text.page.*) }
  INIT BLOCK(__section_alignment__) : { *(.text.init .text.init.*) }
}
INSERT AFTER .text;
